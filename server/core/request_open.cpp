// OPEN: the port becomes the client's, unless another client or another
// program has it. The opener may take its time (a network port
// connecting): the port is the client's while it works, and the answer
// goes out when it is done.
#include "log.h"
#include "manager_core.h"
#include "router.h"

namespace commmgr {
namespace {

// The opener's answer, at once or later; the client may have gone and the
// port may have been given up meanwhile.
void FinishOpen(ManagerCore& core, int32_t number, uint64_t ticket, ClientId id,
                int32_t baud, std::unique_ptr<PortIo> io,
                const PortOpenFailure& why) {
  int answers = 0;
  const bool wanted = core.ports.FinishOpening(number, ticket, &answers);
  ClientRecord* client = core.clients.Find(id);
  Port* port = core.devices.registry().FindPort(number);
  if (!wanted || !port) {
    // Released while it was being opened: what came is closed at once.
    if (client) core.Answer(*client, number, FailedAnswer("port closed"));
    return;
  }
  std::string failure;
  bool held = false;
  if (!io) {
    held = why.error == PortOpenError::kHeld;
    failure = FailedAnswer(PortOpenFailureText(port->path, baud, why));
    // Held by a program not seen a moment ago: name it when it can be.
    if (held && !core.holders.Holders(*port, false).empty())
      failure += " (" + port->holder + ")";
  } else if (!client) {
    return;  // gone meanwhile: the port closes again at once
  }
  // Kept for ENUMERATE (which looks up no holders itself).
  port->heldByOther = held;
  if (!held) port->holders.clear();
  if (!io) {
    if (!client) return;
    core.log.Line(LogLevel::kWarn, client->source(), LogKind::kOpenRefused,
                  "client " + client->who() + ": cannot open port " +
                      std::to_string(number) + ": " + failure);
    for (int i = 0; i < answers; ++i) core.Answer(*client, number, failure);
    return;
  }
  port->holder.clear();
  // A client above its high-water mark gets the port paused from the start.
  core.ports.Open(number, id, std::move(io), client->held());
  core.log.Line(LogLevel::kInfo, client->source(), LogKind::kPortOpenClose,
                "port " + std::to_string(number) + " (" + port->path + ", " +
                    std::to_string(baud) + " baud) opened by " + client->who());
  for (int i = 0; i < answers; ++i)
    core.Answer(*client, number, QERN_ANSWER_SUCCEED);
}

}  // namespace

std::optional<std::string> HandleOpen(RequestContext& request) {
  ManagerCore& core = request.core;
  ClientRecord& client = request.client;
  const int32_t number = request.port;
  Port* port = core.devices.registry().FindPort(number);
  if (!port) return FailedAnswer("no such port");
  const ClientId owner = core.ports.OwnerOf(number);
  if (owner == client.id()) {
    if (!core.ports.Opening(number)) return std::string(QERN_ANSWER_SUCCEED);
    core.ports.AddOpeningAnswer(number);  // answered with the first
    return std::nullopt;
  }
  if (owner != 0) {
    core.log.Line(LogLevel::kInfo, client.source(), LogKind::kOpenRefused,
                  "client " + client.who() + ": OPEN of port " +
                      std::to_string(number) +
                      " refused: open by another client");
    return FailedAnswer("port " + std::to_string(number) +
                        " is open by another client");
  }
  // Another program holding the port is looked for before it is taken.
  const std::vector<PortHolder>& holders = core.holders.Holders(*port, true);
  std::string failure;
  if (!holders.empty()) {
    port->heldByOther = true;
    failure = FailedAnswer(port->path + " is held by another program (" +
                           DescribeHolders(holders) + ")");
  }
  PortOpener* opener = failure.empty() ? core.OpenerFor(port->kind) : nullptr;
  if (failure.empty() && !opener) {
    port->heldByOther = false;
    port->holders.clear();
    failure =
        FailedAnswer("cannot open " + port->path +
                     ": no opener for ports of kind \"" + port->kind + "\"");
  }
  if (!failure.empty()) {
    core.log.Line(LogLevel::kWarn, client.source(), LogKind::kOpenRefused,
                  "client " + client.who() + ": cannot open port " +
                      std::to_string(number) + ": " + failure);
    return failure;
  }
  // Its own earlier descriptor, still draining, would hold the lock.
  core.ports.CloseLingering(port->path);
  const Device* device = core.devices.registry().FindDevice(port->deviceKey);
  LineSettings settings;
  settings.baud =
      BaudFor(core.options, port->path, device ? device->name : std::string());
  const uint64_t ticket = core.ports.BeginOpening(number, client.id());
  const ClientId id = client.id();
  std::weak_ptr<bool> alive = core.alive;
  ManagerCore* corePtr = &core;
  opener->OpenAsync(
      port->path, settings,
      [alive, corePtr, number, ticket, id, baud = settings.baud](
          std::unique_ptr<PortIo> io, const PortOpenFailure& why) {
        std::shared_ptr<bool> still = alive.lock();
        if (!still || !*still) return;  // the core is gone: io closes
        FinishOpen(*corePtr, number, ticket, id, baud, std::move(io), why);
      });
  return std::nullopt;  // answered by FinishOpen
}

}  // namespace commmgr
