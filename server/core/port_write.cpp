// Port data from a client: queued for the port it has open and written as
// the port takes it; the write result follows.
#include "log.h"
#include "manager_core.h"
#include "router.h"

namespace commmgr {
namespace {

// The library waits 1000 ms for a write result: answer before that.
constexpr int64_t kWriteAnswerMs = 900;

}  // namespace

void HandlePortData(ManagerCore& core, ClientRecord& client, int32_t number,
                    const char* payload, size_t size) {
  PortSession* session = core.ports.Find(number);
  if (!session || session->owner() != client.id()) {
    LOG_DEBUG("client %s: write to port %d, which it has not open",
              client.who().c_str(), number);
    core.SendResult(client.id(), number, FailedAnswer("port not open"));
    return;
  }
  if (!core.ports.QueueWrite(number, client.id(), std::string(payload, size),
                             NowMs() + kWriteAnswerMs)) {
    core.log.Line(LogLevel::kWarn, client.source(), LogKind::kWriteQueueFull,
                  "port " + std::to_string(number) + " (" + session->path() +
                      "): write queue full, refusing " + std::to_string(size) +
                      " bytes");
    core.SendResult(client.id(), number, FailedAnswer("write queue full"));
    return;
  }
  core.ports.Flush(number);
}

}  // namespace commmgr
