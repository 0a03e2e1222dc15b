// Why no server can be reached: the steps of a connect taken one by one
// (Linux: the runtime directory, the socket, the connect, the server's
// user; Windows: the open of the named pipe), so that the first one that
// fails can be named with the system's reason and a hint.
#pragma once

#include <string>

// One or more lines ("tried <path>: <system error> (<hint>)"), joined by a
// line feed, without a final one.
std::string DiagnoseNoServer();
