/*
 * Runs an event loop on an I/O completion port. Owners attach handles and start overlapped calls
 * with an IocpOp; Run takes the completions in batches, and Dispatch calls the op's handler and
 * frees it. Deferred work and timers run on the same thread in between. Posted work and stop
 * signals interrupt the wait through an empty packet with its own key.
 */
#include "iocp_loop_win32.h"

#include <memory>
#include <utility>

namespace commmgr {
namespace {

// The completion key of a wake-up (posted work, a stop signal).
constexpr ULONG_PTR kWakeKey = 1;
constexpr ULONG kEntriesPerWait = 16;

}  // namespace

// A token may outlive the loop, so m_alive is tested before m_loop is followed. Cancelling twice
// is harmless.
class IocpLoop::StopToken : public LoopHandle::Token {
 public:
  StopToken(IocpLoop* loop, std::weak_ptr<bool> alive, uint64_t id)
      : m_loop(loop), m_alive(std::move(alive)), m_id(id) {}
  void Cancel() override {
    m_active = false;
    if (!m_alive.expired()) m_loop->m_stopHandlers.erase(m_id);
  }
  bool Active() const override { return m_active && !m_alive.expired(); }

 private:
  IocpLoop* m_loop;
  std::weak_ptr<bool> m_alive;
  uint64_t m_id;
  bool m_active = true;
};

IocpLoop::IocpLoop() {
  m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
}

IocpLoop::~IocpLoop() {
  // Comes first so that stop tokens turn inactive before the rest is torn down.
  m_alive.reset();
  if (!m_port) return;
  // Ops still pending belong to handles their owners have closed by now
  // (their completions come as cancelled); they are drained so that no
  // OVERLAPPED is freed while the system may write it.
  OVERLAPPED_ENTRY entries[kEntriesPerWait];
  ULONG count = 0;
  // Ends once 100 ms pass without a completion. Ops are deleted without calling their handlers,
  // whose owners may be gone.
  while (GetQueuedCompletionStatusEx(m_port, entries, kEntriesPerWait, &count,
                                     100, FALSE)) {
    for (ULONG i = 0; i < count; ++i)
      if (entries[i].lpCompletionKey != kWakeKey && entries[i].lpOverlapped)
        delete reinterpret_cast<IocpOp*>(entries[i].lpOverlapped);
  }
  CloseHandle(m_port);
}

bool IocpLoop::Attach(HANDLE handle, std::string* error) {
  // Attached handles get key 0, which Dispatch must be able to tell from kWakeKey.
  if (CreateIoCompletionPort(handle, m_port, 0, 0) == m_port) return true;
  if (error)
    *error = "CreateIoCompletionPort failed: error " +
             std::to_string(GetLastError());
  return false;
}

IocpOp* IocpLoop::NewOp(std::function<void(DWORD, DWORD)> done) {
  IocpOp* op = new IocpOp;
  op->done = std::move(done);
  return op;
}

void IocpLoop::Wake() {
  PostQueuedCompletionStatus(m_port, 0, kWakeKey, nullptr);
}

LoopHandle IocpLoop::OnStopSignal(
    std::function<void(const std::string& name)> callback) {
  const uint64_t id = ++m_stopSerial;
  m_stopHandlers[id] = std::move(callback);
  return LoopHandle(std::make_unique<StopToken>(this, m_alive, id));
}

// Posting moves the work onto the loop's thread. The ids are collected first because a callback
// may cancel handlers, its own included; cancelled ones are then not found and are skipped. The
// callback is copied so that erasing its entry does not destroy the function while it runs.
void IocpLoop::RaiseStopSignal(const std::string& name) {
  Post([this, name] {
    std::vector<uint64_t> ids;
    for (const auto& item : m_stopHandlers) ids.push_back(item.first);
    for (uint64_t id : ids) {
      auto found = m_stopHandlers.find(id);
      if (found == m_stopHandlers.end()) continue;
      auto callback = found->second;
      callback(name);
    }
  });
}

void IocpLoop::Dispatch(const OVERLAPPED_ENTRY& entry) {
  if (entry.lpCompletionKey == kWakeKey || !entry.lpOverlapped) return;
  // The cast relies on `overlapped` being at the very start of IocpOp. Ownership passes here, so
  // the op and its buffer live until the handler returns.
  std::unique_ptr<IocpOp> op(reinterpret_cast<IocpOp*>(entry.lpOverlapped));
  // The op's status is in its OVERLAPPED; GetOverlappedResult turns it
  // into an error code without waiting (the op is complete).
  DWORD bytes = 0;
  DWORD error = 0;
  if (!GetOverlappedResult(nullptr, &op->overlapped, &bytes, FALSE))
    error = GetLastError();
  if (op->done) {
    auto done = std::move(op->done);
    done(entry.dwNumberOfBytesTransferred, error);
  }
}

void IocpLoop::Run() {
  BeginRun();
  OVERLAPPED_ENTRY entries[kEntriesPerWait];
  while (!stopping()) {
    // Runs before the timeout is computed, since deferred work may add or change timers. A
    // negative timeout means waiting without limit.
    RunDeferred();
    const int timeout = NextTimeoutMs();
    ULONG count = 0;
    const BOOL got = GetQueuedCompletionStatusEx(
        m_port, entries, kEntriesPerWait, &count,
        timeout < 0 ? INFINITE : static_cast<DWORD>(timeout), FALSE);
    m_wakeUps.fetch_add(1, std::memory_order_relaxed);
    if (got) {
      // The batch is finished even if a handler stops the loop: these packets have left the port,
      // and their ops would otherwise never be freed.
      for (ULONG i = 0; i < count; ++i) {
        Dispatch(entries[i]);
        RunDeferred();
      }
    }
    if (!stopping()) RunDueTimers();
  }
}

}  // namespace commmgr
