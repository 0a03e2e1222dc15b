// OPEN: the port becomes the client's, unless another client or another
// program has it.
#include "log.h"
#include "manager_core.h"
#include "router.h"

namespace commmgr {

std::optional<std::string> HandleOpen(RequestContext& request) {
  ManagerCore& core = request.core;
  ClientRecord& client = request.client;
  const int32_t number = request.port;
  Port* port = core.devices.registry().FindPort(number);
  if (!port) return FailedAnswer("no such port");
  const ClientId owner = core.ports.OwnerOf(number);
  if (owner == client.id()) return std::string(QERN_ANSWER_SUCCEED);
  if (owner != 0) {
    core.log.Line(LogLevel::kInfo, client.source(), LogKind::kOpenRefused,
                  "client " + client.who() + ": OPEN of port " +
                      std::to_string(number) +
                      " refused: open by another client");
    return FailedAnswer("port " + std::to_string(number) +
                        " is open by another client");
  }
  std::string failure;
  bool held = false;
  std::unique_ptr<PortIo> io;
  LineSettings settings;
  const std::vector<PortHolder>& holders = core.holders.Holders(*port, true);
  if (!holders.empty()) {
    held = true;
    failure = FailedAnswer(port->path + " is held by another program (" +
                           DescribeHolders(holders) + ")");
  } else if (PortOpener* opener = core.OpenerFor(port->kind)) {
    // Its own earlier descriptor, still draining, would hold the lock.
    core.ports.CloseLingering(port->path);
    const Device* device = core.devices.registry().FindDevice(port->deviceKey);
    settings.baud = BaudFor(core.options, port->path,
                            device ? device->name : std::string());
    PortOpenFailure why;
    io = opener->Open(port->path, settings, &why);
    if (!io) {
      held = why.error == PortOpenError::kHeld;
      failure =
          FailedAnswer(PortOpenFailureText(port->path, settings.baud, why));
      // Held by a program not seen a moment ago: name it when it can be.
      if (held && !core.holders.Holders(*port, false).empty())
        failure += " (" + port->holder + ")";
    }
  } else {
    failure =
        FailedAnswer("cannot open " + port->path +
                     ": no opener for ports of kind \"" + port->kind + "\"");
  }
  // Kept for ENUMERATE (which looks up no holders itself).
  port->heldByOther = held;
  if (!held) port->holders.clear();
  if (!io) {
    core.log.Line(LogLevel::kWarn, client.source(), LogKind::kOpenRefused,
                  "client " + client.who() + ": cannot open port " +
                      std::to_string(number) + ": " + failure);
    return failure;
  }
  port->holder.clear();
  // A client above its high-water mark gets the port paused from the start.
  core.ports.Open(number, client.id(), std::move(io), client.held());
  core.log.Line(LogLevel::kInfo, client.source(), LogKind::kPortOpenClose,
                "port " + std::to_string(number) + " (" + port->path + ", " +
                    std::to_string(settings.baud) + " baud) opened by " +
                    client.who());
  return std::string(QERN_ANSWER_SUCCEED);
}

}  // namespace commmgr
