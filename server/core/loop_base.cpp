#include "loop_base.h"

#include <chrono>

namespace commmgr {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct LoopBase::TimerEntry {
  std::function<void()> callback;
  TimerMap::iterator position;
  bool queued = true;  // in m_timers: neither fired nor cancelled
};

// Cancelling erases the entry from the loop's map, unless the loop is gone
// or the timer has fired already.
class LoopBase::TimerToken : public LoopHandle::Token {
 public:
  TimerToken(std::shared_ptr<TimerEntry> entry, std::weak_ptr<TimerMap*> timers)
      : m_entry(std::move(entry)), m_timers(std::move(timers)) {}
  void Cancel() override {
    std::shared_ptr<TimerMap*> timers = m_timers.lock();
    if (timers && m_entry->queued) (*timers)->erase(m_entry->position);
    m_entry->queued = false;
    // Its captures go now, not when the handle's owner goes.
    m_entry->callback = nullptr;
  }
  bool Active() const override {
    return m_entry->queued && !m_timers.expired();
  }

 private:
  std::shared_ptr<TimerEntry> m_entry;
  std::weak_ptr<TimerMap*> m_timers;
};

LoopBase::LoopBase() : m_timersAlive(std::make_shared<TimerMap*>(&m_timers)) {}

LoopBase::~LoopBase() {
  m_timersAlive.reset();
  for (auto& item : m_timers) item.second->queued = false;
}

void LoopBase::Defer(std::function<void()> work) {
  m_deferred.push_back(std::move(work));
}

void LoopBase::Post(std::function<void()> work) {
  bool first;
  {
    std::lock_guard<std::mutex> hold(m_postedLock);
    first = m_posted.empty();
    m_posted.push_back(std::move(work));
  }
  // Only the first post since the loop last took them wakes it: the loop
  // looks at the posts before each wait, and later ones ride along.
  if (first) Wake();
}

Timer LoopBase::StartTimer(int64_t delayMs, std::function<void()> callback) {
  auto entry = std::make_shared<TimerEntry>();
  entry->callback = std::move(callback);
  // Equal due times keep their order of start (multimap inserts last).
  entry->position =
      m_timers.emplace(NowMs() + (delayMs < 0 ? 0 : delayMs), entry);
  return Timer(std::make_unique<TimerToken>(entry, m_timersAlive));
}

void LoopBase::Stop() {
  m_stopping = true;
  Wake();
}

int LoopBase::NextTimeoutMs() {
  if (!m_deferred.empty()) return 0;
  {
    std::lock_guard<std::mutex> hold(m_postedLock);
    if (!m_posted.empty()) return 0;
  }
  if (m_timers.empty()) return -1;
  const int64_t wait = m_timers.begin()->first - NowMs();
  if (wait < 0) return 0;
  return wait > 60000 ? 60000 : static_cast<int>(wait);
}

void LoopBase::RunDeferred() {
  // Work deferred by deferred work runs in this pass too. Once stopping,
  // what waits stays queued for the next Run.
  for (;;) {
    while (!m_deferred.empty() && !m_stopping) {
      std::function<void()> work = std::move(m_deferred.front());
      m_deferred.pop_front();
      work();
    }
    if (m_stopping) return;
    std::vector<std::function<void()>> posted;
    {
      std::lock_guard<std::mutex> hold(m_postedLock);
      posted.swap(m_posted);
    }
    if (posted.empty()) return;
    for (auto& work : posted) work();
  }
}

void LoopBase::RunDueTimers() {
  RunDeferred();
  const int64_t now = NowMs();
  // Only the timers due now: one started by a callback runs on a later
  // pass. Each is taken out before it runs, so it may be cancelled or
  // dropped from its own callback.
  std::vector<std::shared_ptr<TimerEntry>> due;
  while (!m_timers.empty() && m_timers.begin()->first <= now) {
    due.push_back(m_timers.begin()->second);
    due.back()->queued = false;
    m_timers.erase(m_timers.begin());
  }
  // All of them run, also after a Stop() by one: a timer taken out is
  // never lost.
  for (auto& entry : due) {
    // A timer cancelled by an earlier one in this pass has no callback.
    std::function<void()> callback = std::move(entry->callback);
    entry->callback = nullptr;
    if (callback) callback();
    RunDeferred();
  }
}

}  // namespace commmgr
