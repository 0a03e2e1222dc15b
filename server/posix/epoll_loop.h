// The loop on Linux: epoll for descriptors, an eventfd to wake it for
// posted work, a signalfd for the stop signals; timers and deferred work
// come from LoopBase. Handlers may add and drop watches freely, also the
// one being dispatched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "loop_base.h"

namespace commmgr {

class EpollLoop : public LoopBase {
 public:
  using Handler = std::function<void(uint32_t events)>;

  EpollLoop();
  ~EpollLoop() override;
  EpollLoop(const EpollLoop&) = delete;
  EpollLoop& operator=(const EpollLoop&) = delete;

  // False when epoll or the eventfd could not be had (errno says why).
  bool ok() const { return m_epoll >= 0 && m_wake >= 0; }

  // Watches `fd` for the epoll `events`; the handler gets the events that
  // came. Dropping the handle stops the watch: events already fetched for
  // it are not delivered any more. Null handle when epoll refused (logged).
  LoopHandle Watch(int fd, uint32_t events, Handler handler);
  // Changes the events of a watch made by Watch.
  static bool SetEvents(const LoopHandle& watch, uint32_t events);

  LoopHandle OnStopSignal(
      std::function<void(const std::string& name)> callback) override;

  void Run() override;

  // Runs what was deferred or posted (for driving the pieces without Run).
  void RunPending() { RunDeferred(); }

 private:
  class WatchToken;
  struct WatchEntry {
    int fd = -1;
    uint32_t generation = 0;
    uint32_t events = 0;
    Handler handler;
  };

  void Wake() override;
  void Unwatch(int fd, uint32_t generation);
  bool Modify(WatchEntry& entry, uint32_t events);
  void OnSignalReadable();

  int m_epoll = -1;
  int m_wake = -1;
  uint32_t m_generation = 0;
  std::unordered_map<int, std::shared_ptr<WatchEntry>> m_watches;
  std::shared_ptr<EpollLoop*> m_alive;

  int m_signalFd = -1;
  LoopHandle m_signalWatch;
  uint64_t m_nextSignalId = 1;
  std::vector<std::pair<
      uint64_t, std::shared_ptr<std::function<void(const std::string&)>>>>
      m_stopCallbacks;
};

}  // namespace commmgr
