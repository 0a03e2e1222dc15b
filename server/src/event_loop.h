// Single-threaded epoll loop with millisecond timers. Handlers may add and
// remove descriptors and timers freely, also the one being dispatched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

namespace commmgr {

// Monotonic milliseconds.
int64_t NowMs();

class EventLoop {
 public:
  using Handler = std::function<void(uint32_t events)>;
  using TimerId = uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool ok() const { return m_epoll >= 0; }

  bool Add(int fd, uint32_t events, Handler handler);
  bool Modify(int fd, uint32_t events);
  // Events already fetched for this descriptor are not delivered any more.
  void Remove(int fd);

  TimerId AddTimer(int64_t delayMs, std::function<void()> callback);
  void CancelTimer(TimerId id);

  // Dispatches until Stop().
  void Run();
  void Stop() { m_running = false; }

 private:
  struct Watch {
    uint32_t generation;
    Handler handler;
  };
  struct Timer {
    TimerId id;
    std::function<void()> callback;
  };

  int NextTimeoutMs() const;
  void RunDueTimers();

  int m_epoll = -1;
  bool m_running = false;
  uint32_t m_generation = 0;
  std::unordered_map<int, std::shared_ptr<Watch>> m_watches;
  std::multimap<int64_t, Timer> m_timers;
  TimerId m_nextTimer = 1;
};

}  // namespace commmgr
