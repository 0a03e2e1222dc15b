#include "iocp_loop_win32.h"

#include <utility>

namespace commmgr {
namespace {

// The completion key of work posted from other threads.
constexpr ULONG_PTR kPostedKey = 1;
constexpr ULONG kEntriesPerWait = 16;

}  // namespace

struct IocpLoop::TimerEntry {
  std::function<void()> callback;
  bool pending = true;
};

class IocpLoop::TimerToken : public LoopHandle::Token {
 public:
  TimerToken(IocpLoop* loop, std::weak_ptr<bool> alive,
             std::shared_ptr<TimerEntry> entry,
             std::pair<int64_t, uint64_t> slot)
      : m_loop(loop),
        m_alive(std::move(alive)),
        m_entry(std::move(entry)),
        m_slot(slot) {}
  void Cancel() override {
    if (!m_entry->pending) return;
    m_entry->pending = false;
    m_entry->callback = nullptr;
    if (m_alive.expired()) return;
    auto range = m_loop->m_timers.equal_range(m_slot);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == m_entry) {
        m_loop->m_timers.erase(it);
        break;
      }
  }
  bool Active() const override { return m_entry->pending; }

 private:
  IocpLoop* m_loop;
  std::weak_ptr<bool> m_alive;
  std::shared_ptr<TimerEntry> m_entry;
  std::pair<int64_t, uint64_t> m_slot;
};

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
  m_alive.reset();
  // Ops still pending belong to handles their owners have closed by now;
  // their completions are drained so that no OVERLAPPED is freed early.
  if (m_port) {
    OVERLAPPED_ENTRY entries[kEntriesPerWait];
    ULONG count = 0;
    while (GetQueuedCompletionStatusEx(m_port, entries, kEntriesPerWait, &count,
                                       100, FALSE)) {
      for (ULONG i = 0; i < count; ++i)
        if (entries[i].lpCompletionKey != kPostedKey && entries[i].lpOverlapped)
          delete reinterpret_cast<IocpOp*>(entries[i].lpOverlapped);
    }
    CloseHandle(m_port);
  }
}

bool IocpLoop::Attach(HANDLE handle, std::string* error) {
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

void IocpLoop::Defer(std::function<void()> work) {
  m_deferred.push_back(std::move(work));
}

void IocpLoop::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(m_postedMutex);
    m_posted.push_back(std::move(work));
    // One wake-up carries every work posted before it is taken.
    if (m_posted.size() > 1) return;
  }
  PostQueuedCompletionStatus(m_port, 0, kPostedKey, nullptr);
}

Timer IocpLoop::StartTimer(int64_t delayMs, std::function<void()> callback) {
  auto entry = std::make_shared<TimerEntry>();
  entry->callback = std::move(callback);
  const std::pair<int64_t, uint64_t> slot{NowMs() + (delayMs < 0 ? 0 : delayMs),
                                          ++m_timerSerial};
  m_timers.emplace(slot, entry);
  return Timer(std::make_unique<TimerToken>(this, m_alive, entry, slot));
}

LoopHandle IocpLoop::OnStopSignal(
    std::function<void(const std::string& name)> callback) {
  const uint64_t id = ++m_stopSerial;
  m_stopHandlers[id] = std::move(callback);
  return LoopHandle(std::make_unique<StopToken>(this, m_alive, id));
}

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

void IocpLoop::Stop() { m_stop = true; }

void IocpLoop::RunDeferred() {
  // Work deferred by deferred work runs in the same pass.
  for (size_t i = 0; i < m_deferred.size(); ++i) {
    std::function<void()> work = std::move(m_deferred[i]);
    work();
  }
  m_deferred.clear();
}

void IocpLoop::RunDueTimers() {
  const int64_t now = NowMs();
  while (!m_timers.empty() && m_timers.begin()->first.first <= now) {
    std::shared_ptr<TimerEntry> entry = m_timers.begin()->second;
    m_timers.erase(m_timers.begin());
    entry->pending = false;
    std::function<void()> callback = std::move(entry->callback);
    if (callback) callback();
    RunDeferred();
    if (m_stop) return;
  }
}

DWORD IocpLoop::WaitMs() const {
  if (!m_deferred.empty()) return 0;
  if (m_timers.empty()) return INFINITE;
  const int64_t left = m_timers.begin()->first.first - NowMs();
  if (left <= 0) return 0;
  return left > 0x7ffffffe ? 0x7ffffffe : static_cast<DWORD>(left);
}

void IocpLoop::Run() {
  m_stop = false;
  OVERLAPPED_ENTRY entries[kEntriesPerWait];
  while (!m_stop) {
    RunDeferred();
    ULONG count = 0;
    BOOL got = GetQueuedCompletionStatusEx(m_port, entries, kEntriesPerWait,
                                           &count, WaitMs(), FALSE);
    ++m_wakeUps;
    if (got) {
      for (ULONG i = 0; i < count && !m_stop; ++i) {
        if (entries[i].lpCompletionKey == kPostedKey) {
          std::vector<std::function<void()>> posted;
          {
            std::lock_guard<std::mutex> lock(m_postedMutex);
            posted.swap(m_posted);
          }
          for (auto& work : posted) {
            work();
            RunDeferred();
          }
          continue;
        }
        std::unique_ptr<IocpOp> op(
            reinterpret_cast<IocpOp*>(entries[i].lpOverlapped));
        if (!op) continue;
        // The status of the op comes from its OVERLAPPED (Internal holds
        // the NTSTATUS); GetOverlappedResult turns it into an error code.
        DWORD bytes = 0;
        DWORD error = 0;
        if (!GetOverlappedResult(nullptr, &op->overlapped, &bytes, FALSE))
          error = GetLastError();
        bytes = entries[i].dwNumberOfBytesTransferred;
        if (op->done) {
          auto done = std::move(op->done);
          done(bytes, error);
        }
        RunDeferred();
      }
    }
    if (!m_stop) RunDueTimers();
  }
}

}  // namespace commmgr
