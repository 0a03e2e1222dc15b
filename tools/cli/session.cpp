/*
 * Brings what the library reports on its own threads into one process-wide queue, and finds out
 * whether a server answers. The handlers installed by Start and Watch only build an event and push
 * it, and the consumer takes events with Pop in its own time. Start has to create the library
 * session before Watch, Unwatch or Open is called, as these use it without a check.
 */
#include "session.h"

#include <QERNSMgr.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

namespace qerncli {

void EventQueue::Push(Event event) {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_events.push_back(std::move(event));
  }
  m_ready.notify_one();
}

// Puts events back ahead of those already queued and keeps their order: returning a, b to a queue
// holding c gives a, b, c.
void EventQueue::PushFront(std::deque<Event> events) {
  if (events.empty()) return;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_events.insert(m_events.begin(), std::make_move_iterator(events.begin()),
                    std::make_move_iterator(events.end()));
  }
  m_ready.notify_one();
}

bool EventQueue::Pop(Event* event, int timeoutMs) {
  std::unique_lock<std::mutex> hold(m_mutex);
  // The condition is tested before waiting and after each wake-up, so a queued event is taken at
  // once and a spurious wake-up does not end the wait. On a timeout *event is left untouched.
  if (!m_ready.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                        [this] { return !m_events.empty(); }))
    return false;
  *event = std::move(m_events.front());
  m_events.pop_front();
  return true;
}

EventQueue& Events() {
  static EventQueue queue;
  return queue;
}

std::string UseWord(int32_t use) {
  if (use == qernsmgr::kPortFree) return "free";
  if (use == qernsmgr::kPortOpenByClient) return "open";
  if (use == qernsmgr::kPortHeldByProgram) return "busy";
  return "state " + std::to_string(use);
}

// A failed request empties *list, so rows from an earlier call do not linger.
int32_t EnumeratePorts(PortList* list) {
  // 286,980 bytes: on the heap.
  auto info = std::make_unique<QERN_PORT_INFO>();
  int32_t result = QERNMGR_EnumeratePortInfo(info.get());
  *list =
      result == QERNMGR_SUCCESS ? qernsmgr::DecodePortList(*info) : PortList();
  return result;
}

Session::~Session() {
  if (!m_session) return;
  // Loops over a copy because Unwatch erases from m_watched.
  for (int32_t port : std::vector<int32_t>(m_watched)) Unwatch(port);
  m_session->OnDeviceState(nullptr);
  m_session.reset();
}

int32_t Session::Start(const std::string& logDir) {
  try {
    m_session = std::make_unique<qernsmgr::Session>(logDir);
  } catch (const std::system_error& error) {
    // The session pointer is still null here, which the destructor allows for.
    return error.code().value();
  }
  // Handlers run on the library's threads: they only queue.
  const qernsmgr::Status status = m_session->OnDeviceState([](int32_t state) {
    Event event;
    event.kind = Event::Kind::kDeviceState;
    event.state = state;
    event.when = std::chrono::system_clock::now();
    Events().Push(std::move(event));
  });
  // A status that tests true carries an error.
  return status ? status.code().value() : QERNMGR_SUCCESS;
}

bool Session::Watch(int32_t port) {
  if (std::find(m_watched.begin(), m_watched.end(), port) != m_watched.end())
    return true;
  // Checked after the duplicate test, so watching a port again succeeds even when the table is
  // full.
  if (m_watched.size() >= kMaxWatchedPorts) return false;
  const qernsmgr::Status status =
      m_session->OnData(port, [port](std::string_view data) {
        Event event;
        event.kind = Event::Kind::kData;
        event.port = port;
        event.when = std::chrono::system_clock::now();
        event.bytes.assign(data.data(), data.size());
        Events().Push(std::move(event));
      });
  if (status) return false;
  // Recorded only once the handler is installed, so m_watched lists just the ports that Unwatch
  // has to undo.
  m_watched.push_back(port);
  return true;
}

void Session::Unwatch(int32_t port) {
  auto found = std::find(m_watched.begin(), m_watched.end(), port);
  if (found == m_watched.end()) return;
  // Returns once the handler can no longer run.
  m_session->OnData(port, nullptr);
  m_watched.erase(found);
}

qernsmgr::Status Session::Open(int32_t port) { return m_session->Open(port); }

ServerState Session::ProbeOnce(PortList* list) {
  int32_t result = EnumeratePorts(list);
  if (result == QERNMGR_ERR_TIMEOUT) return ServerState::kTimeout;
  if (result == QERNMGR_ERR_FAILED) return ServerState::kListFailed;
  if (result != QERNMGR_SUCCESS) return ServerState::kDown;
  if (!list->ports.empty() || list->entryCount != 0) return ServerState::kUp;
  // An empty list is also what the library reports when it cannot reach
  // the server. A state request tells the two apart: a server answers for
  // a port it does not have, while an unsent request gives "unavailable"
  // (and the library's reason says why).
  int32_t state = QERNMGR_GetPortState(0);
  if (state == QERNMGR_PORT_UNAVAILABLE) return ServerState::kDown;
  if (state == QERNMGR_PORT_STATE_TIMEOUT) return ServerState::kTimeout;
  return ServerState::kUp;
}
// Only kDown is retried; a timeout or a failed list is returned at once. The deadline is checked
// after the probe, so a waitMs of 0 still probes once, and the last probe can start late: with 500
// and instant answers, probes run at about 0, 200, 400 and 600 ms.
ServerState Session::Probe(PortList* list, int waitMs) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    ServerState state = ProbeOnce(list);
    if (state != ServerState::kDown ||
        std::chrono::steady_clock::now() >= deadline)
      return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace qerncli
