// A loop without OS events: timers, deferred work and work posted from
// other threads, waiting on a condition variable. It drives the core's
// pieces in tests on every platform, and can run a thread that only does
// posted work.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "loop_base.h"

namespace commmgr {

class WorkLoop : public LoopBase {
 public:
  // Stop signals are the OS's: never delivered here.
  LoopHandle OnStopSignal(
      std::function<void(const std::string& name)> callback) override;
  void Run() override;
  // Runs for `ms` at most (or until Stop()).
  void RunFor(int64_t ms);

 private:
  void Wake() override;

  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_woken = false;
};

}  // namespace commmgr
