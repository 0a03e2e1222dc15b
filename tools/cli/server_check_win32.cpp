// The server's address on Windows: the named pipe "\\.\pipe\<pipe name>".
#include "server_check.h"

namespace qerncli {

const char* ServerHelpText() {
  static const std::string text =
      "The server is the comm-manager that serves the named pipe\n\"" +
      ServerAddress() + "\".\n";
  return text.c_str();
}

std::string ServerAddress() {
  return std::string("\\\\.\\pipe\\") + QERN_PIPE_NAME;
}

}  // namespace qerncli
