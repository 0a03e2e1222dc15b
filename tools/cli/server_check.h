// Why the comm-manager cannot be reached, as the library found it
// (QERNMGR_GetLastFailure), and how the help names the server.
#pragma once

#include <string>

// The pipe's name and the runtime directory, as the library uses them.
#include "protocol/wire_words.h"

namespace qerncli {

// The library's cause of the failure of the last call on this thread
// (Linux: "tried ...: <system error> (<hint>)"), one or more lines, each
// ending in a line feed.
std::string DiagnoseNoServer();

// The server's address as the help and the messages name it.
std::string ServerAddress();

// For the help: how the tool reaches the server on this platform.
const char* ServerHelpText();

}  // namespace qerncli
