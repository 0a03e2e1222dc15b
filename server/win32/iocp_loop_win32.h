// The Windows event loop: one I/O completion port. Overlapped operations
// (pipe reads and writes, pipe connects, COM port reads, waits and writes)
// each carry an IocpOp; the loop calls the op's completion on its thread.
// The wait's time-out is the first timer's due time, so an idle loop
// sleeps in GetQueuedCompletionStatusEx without wake-ups.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "loop_base.h"
#include "windows_base_win32.h"

namespace commmgr {

// One overlapped operation. Owned by the loop from the moment it is
// issued: an owner that goes away while it is pending calls Orphan(),
// and the loop frees the op when the system is done with it (its buffer
// too, which the system may still be writing into).
struct IocpOp {
  OVERLAPPED overlapped{};
  std::vector<char> buffer;
  // Bytes moved and the error (0 on success).
  std::function<void(DWORD bytes, DWORD error)> done;
  void Orphan() { done = nullptr; }
};

class IocpLoop : public LoopBase {
 public:
  IocpLoop();
  ~IocpLoop() override;
  IocpLoop(const IocpLoop&) = delete;
  IocpLoop& operator=(const IocpLoop&) = delete;

  bool ok() const { return m_port != nullptr; }
  // Routes the handle's completions to this loop.
  bool Attach(HANDLE handle, std::string* error);
  // A new op for one overlapped call. When the call fails at once (not
  // pending, so no completion will come), hand it back with Abandon.
  IocpOp* NewOp(std::function<void(DWORD, DWORD)> done);
  void Abandon(IocpOp* op) { delete op; }

  LoopHandle OnStopSignal(
      std::function<void(const std::string& name)> callback) override;
  void Run() override;

  // Any thread (console handler, service control handler): tells every
  // stop-signal subscriber, on the loop thread.
  void RaiseStopSignal(const std::string& name);

  // How often the loop's wait returned (for the figures).
  uint64_t wakeUps() const { return m_wakeUps.load(); }

 protected:
  void Wake() override;

 private:
  class StopToken;
  void Dispatch(const OVERLAPPED_ENTRY& entry);

  HANDLE m_port = nullptr;
  std::atomic<uint64_t> m_wakeUps{0};
  std::map<uint64_t, std::function<void(const std::string&)>> m_stopHandlers;
  uint64_t m_stopSerial = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace commmgr
