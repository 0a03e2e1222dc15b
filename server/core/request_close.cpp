// CLOSE: the client lets go of its port.
#include "manager_core.h"
#include "router.h"

namespace commmgr {

std::optional<std::string> HandleClose(RequestContext& request) {
  ManagerCore& core = request.core;
  const int32_t number = request.port;
  if (!core.devices.registry().FindPort(number))
    return FailedAnswer("no such port");
  const ClientId owner = core.ports.OwnerOf(number);
  if (owner == request.client.id()) {
    core.ports.Release(number, "closed by its client", request.client.source());
    return std::string(QERN_ANSWER_SUCCEED);
  }
  if (owner != 0)
    return FailedAnswer("port " + std::to_string(number) +
                        " is open by another client");
  return std::string(QERN_ANSWER_SUCCEED);  // not open: nothing to do
}

}  // namespace commmgr
