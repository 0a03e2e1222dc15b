// Why the comm-manager cannot be reached, found out on the tool's own: the
// library only says that its requests fail. Looks at what the library
// would connect to (Linux: the socket in the runtime directory; Windows:
// the named pipe) and names the cause.
#pragma once

#include <string>

// The pipe's name and the runtime directory, as the library uses them.
#include "protocol/wire_words.h"

namespace qerncli {

// One or more lines ("tried ...: <system error> (<hint>)"), each ending in
// a line feed, that tell the user what the tool found.
std::string DiagnoseNoServer();

// The server's address as the help and the messages name it.
std::string ServerAddress();

// For the help: how the tool reaches the server on this platform.
const char* ServerHelpText();

}  // namespace qerncli
