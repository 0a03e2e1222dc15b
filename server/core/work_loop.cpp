/*
 * Runs timers and posted work by sleeping on a condition variable until the next timer is due or
 * Wake sets m_woken.
 */
#include "work_loop.h"

#include <chrono>

namespace commmgr {

LoopHandle WorkLoop::OnStopSignal(std::function<void(const std::string&)>) {
  return LoopHandle();
}

void WorkLoop::Wake() {
  std::lock_guard<std::mutex> hold(m_lock);
  // The flag keeps a wake-up that comes while Run is not waiting: the next wait sees it and ends
  // at once.
  m_woken = true;
  m_wake.notify_one();
}

void WorkLoop::Run() {
  BeginRun();
  while (!stopping()) {
    const int timeout = NextTimeoutMs();
    {
      std::unique_lock<std::mutex> hold(m_lock);
      if (timeout < 0)
        m_wake.wait(hold, [this] { return m_woken; });
      else if (timeout > 0)
        m_wake.wait_for(hold, std::chrono::milliseconds(timeout),
                        [this] { return m_woken; });
      m_woken = false;
    }
    if (!stopping()) RunDueTimers();
  }
}

void WorkLoop::RunFor(int64_t ms) {
  Timer stop = StartTimer(ms, [this] { Stop(); });
  Run();
}

}  // namespace commmgr
