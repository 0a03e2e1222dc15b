// The server's address on Linux: "<runtime dir>/<pipe name>" (runtime
// dir: $QERNSMGR_RUNTIME_DIR, else /run/qernsmgr).
#include <cstdlib>

#include "server_check.h"

namespace qerncli {
namespace {

std::string RuntimeDir() {
  const char* env = getenv(QERN_RUNTIME_DIR_ENV);
  return (env != nullptr && env[0] != '\0') ? env : QERN_DEFAULT_RUNTIME_DIR;
}

}  // namespace

const char* ServerHelpText() {
  return "The server is qernsmgr-commmgr, reached through the socket in\n"
         "$QERNSMGR_RUNTIME_DIR (default /run/qernsmgr); its users belong to\n"
         "the socket's group (dialout in the packaged setup).\n";
}

std::string ServerAddress() { return RuntimeDir() + "/" + QERN_PIPE_NAME; }

}  // namespace qerncli
