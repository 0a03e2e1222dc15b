// "No server": the library names the cause when a request finds no server.
#include "server_check.h"

#include <cstdint>

#include "QERNSMgr.h"

namespace qerncli {

std::string DiagnoseNoServer() {
  char text[1024] = {0};
  const int32_t why =
      QERNMGR_GetLastFailure(text, static_cast<int32_t>(sizeof(text)));
  if (why == QERNMGR_WHY_NONE || text[0] == '\0')
    return "the library could not reach the server\n";
  return std::string(text) + "\n";
}

}  // namespace qerncli
