// GETPORTSTATE: whether the port is the client's, another's, or free.
#include "log.h"
#include "manager_core.h"
#include "router.h"

namespace commmgr {

std::optional<std::string> HandleGetPortState(RequestContext& request) {
  ManagerCore& core = request.core;
  const int32_t number = request.port;
  Port* port = core.devices.registry().FindPort(number);
  if (!port) return std::string(QERN_STATE_PORTNOFOUND);
  // Owner 0 means that no client has the port, so the client's own id is compared first and
  // another non-zero id means busy.
  const ClientId owner = core.ports.OwnerOf(number);
  if (owner == request.client.id()) return std::string(QERN_STATE_PORTOPEN);
  if (owner != 0) return std::string(QERN_STATE_PORTBUSY);
  // Reached only with owner 0, so a holder found here is outside the daemon's clients.
  if (!core.holders.Holders(*port, false).empty()) {
    LOG_DEBUG("port %d (%s) is held by another program (%s)", number,
              port->path.c_str(), port->holder.c_str());
    return std::string(QERN_STATE_PORTBUSY);
  }
  return std::string(QERN_STATE_PORTFREE);
}

}  // namespace commmgr
