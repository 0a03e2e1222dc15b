// What every Loop implementation shares: timers, deferred work and work
// posted from other threads, all without an OS header. An implementation
// adds its wait: it waits for its OS events for at most NextTimeoutMs(),
// calls RunDeferred() after each event it dispatched, then RunDueTimers()
// (which runs deferred work too), until stopping() turns true.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loop.h"

namespace commmgr {

class LoopBase : public Loop {
 public:
  LoopBase();
  ~LoopBase() override;

  void Defer(std::function<void()> work) override;
  void Post(std::function<void()> work) override;
  Timer StartTimer(int64_t delayMs, std::function<void()> callback) override;
  void Stop() override;

 protected:
  // Makes the implementation's wait return at once (any thread).
  virtual void Wake() = 0;

  // Milliseconds until the first timer is due (0 when there is deferred
  // or posted work, -1 when nothing waits; at most 60000).
  int NextTimeoutMs();
  // Runs the deferred work and the work posted so far.
  void RunDeferred();
  // Runs the timers due now (one started by a callback runs on a later
  // pass), each followed by the deferred work.
  void RunDueTimers();
  bool stopping() const { return m_stopping; }
  // Called by Run() implementations as they start.
  void BeginRun() { m_stopping = false; }

 private:
  struct TimerEntry;
  class TimerToken;
  using TimerMap = std::multimap<int64_t, std::shared_ptr<TimerEntry>>;

  TimerMap m_timers;
  // Lets tokens of timers that outlive the loop do nothing.
  std::shared_ptr<TimerMap*> m_timersAlive;
  std::deque<std::function<void()>> m_deferred;
  std::mutex m_postedLock;
  std::vector<std::function<void()>> m_posted;  // guarded by m_postedLock
  bool m_stopping = false;
};

}  // namespace commmgr
