// The Windows event loop: one I/O completion port. Overlapped operations
// (pipe reads and writes, COM port reads and writes, pipe connects) each
// carry an IocpOp; the loop calls the op's completion on its thread.
// Timers are a sorted table whose first due time is the wait's time-out,
// so an idle loop sleeps in GetQueuedCompletionStatusEx without wake-ups.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loop.h"

namespace commmgr {

// One overlapped operation. Owned by the loop from the moment it is
// issued: an owner that goes away while it is pending calls Orphan(),
// and the loop frees it when the system is done with it (its buffer too,
// which the system may still be writing into).
struct IocpOp {
  OVERLAPPED overlapped{};
  std::vector<char> buffer;
  // Bytes moved and the error (0 on success).
  std::function<void(DWORD bytes, DWORD error)> done;
  void Orphan() { done = nullptr; }
};

class IocpLoop : public Loop {
 public:
  IocpLoop();
  ~IocpLoop() override;
  IocpLoop(const IocpLoop&) = delete;
  IocpLoop& operator=(const IocpLoop&) = delete;

  bool ok() const { return m_port != nullptr; }
  // Routes the handle's completions to this loop.
  bool Attach(HANDLE handle, std::string* error);
  // A new op for one overlapped call. When the call fails at once (not
  // ERROR_IO_PENDING and no completion will come), hand it to Abandon.
  IocpOp* NewOp(std::function<void(DWORD, DWORD)> done);
  void Abandon(IocpOp* op) { delete op; }

  void Defer(std::function<void()> work) override;
  void Post(std::function<void()> work) override;
  Timer StartTimer(int64_t delayMs, std::function<void()> callback) override;
  LoopHandle OnStopSignal(
      std::function<void(const std::string& name)> callback) override;
  void Run() override;
  void Stop() override;

  // Any thread (console handler, service control handler): tells every
  // stop-signal subscriber, on the loop thread.
  void RaiseStopSignal(const std::string& name);

  // For the figures: how often the loop woke up.
  uint64_t wakeUps() const { return m_wakeUps; }

 private:
  struct TimerEntry;
  class TimerToken;
  class StopToken;

  void RunDeferred();
  void RunDueTimers();
  DWORD WaitMs() const;

  HANDLE m_port = nullptr;
  bool m_stop = false;
  uint64_t m_wakeUps = 0;
  std::vector<std::function<void()>> m_deferred;
  std::mutex m_postedMutex;
  std::vector<std::function<void()>> m_posted;
  // Due time and start order -> timer.
  std::multimap<std::pair<int64_t, uint64_t>, std::shared_ptr<TimerEntry>>
      m_timers;
  uint64_t m_timerSerial = 0;
  std::map<uint64_t, std::function<void(const std::string&)>> m_stopHandlers;
  uint64_t m_stopSerial = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace commmgr
