// CLIENT_DISCONNECT: the client's farewell; its ports are released.
#include "manager_core.h"
#include "router.h"

namespace commmgr {

std::optional<std::string> HandleClientDisconnect(RequestContext& request) {
  ClientRecord& client = request.client;
  request.core.log.Line(LogLevel::kInfo, client.source(), LogKind::kGoodbye,
                        "client " + client.who() + " says goodbye");
  request.core.ports.ReleaseAllOf(client.id(), "client said goodbye",
                                  client.source());
  // No answer: the client does not wait for one, and it would be taken as
  // the answer to its next request.
  return std::nullopt;
}

}  // namespace commmgr
