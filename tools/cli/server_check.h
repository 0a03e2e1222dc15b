// Why the comm-manager cannot be reached, found out on the tool's own: the
// library only says that its requests fail. Looks at what the library
// would connect to (Linux: the socket in the runtime directory; Windows:
// the named pipe) and names the cause.
#pragma once

#include <string>

namespace qerncli {

// The pipe the library uses (the same name on both platforms; on Linux it
// is the socket's file name in the runtime directory).
constexpr char kServerPipeName[] = "TALVEN VESK QERNSMGR_COMMMGR PIPE NAME";

// One or more lines ("tried ...: <system error> (<hint>)"), each ending in
// a line feed, that tell the user what the tool found.
std::string DiagnoseNoServer();

// The server's address as the help and the messages name it.
std::string ServerAddress();

// For the help: how the tool reaches the server on this platform.
const char* ServerHelpText();

}  // namespace qerncli
