/*
 * Waits on epoll and runs the handler of each ready descriptor, then the timers that are due. Each
 * event carries the descriptor and the generation of its watch, and Run() looks both up again
 * before it calls the handler. That lets a handler remove other watches in the middle of a batch.
 * Timers are sorted by due time, so the first one sets how long epoll may wait.
 */
#include "event_loop.h"

#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "log.h"

namespace commmgr {

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

EventLoop::EventLoop() : m_epoll(epoll_create1(EPOLL_CLOEXEC)) {}

EventLoop::~EventLoop() {
  if (m_epoll >= 0) close(m_epoll);
}

bool EventLoop::Add(int fd, uint32_t events, Handler handler) {
  auto watch = std::make_shared<Watch>();
  watch->generation = ++m_generation;
  watch->handler = std::move(handler);
  struct epoll_event event = {};
  event.events = events;
  // The generation tells a stale event of a closed and reused descriptor
  // from one for its new owner.
  event.data.u64 = (static_cast<uint64_t>(watch->generation) << 32) |
                   static_cast<uint32_t>(fd);
  // Registered with epoll first, so a failed add, such as a descriptor already present, leaves the
  // existing watch untouched.
  if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    LOG_ERROR("epoll add of fd %d failed: %s", fd, strerror(errno));
    return false;
  }
  m_watches[fd] = std::move(watch);
  return true;
}

bool EventLoop::Modify(int fd, uint32_t events) {
  auto found = m_watches.find(fd);
  if (found == m_watches.end()) return false;
  struct epoll_event event = {};
  event.events = events;
  // The generation stays the same, so events already fetched for this watch still reach it.
  event.data.u64 = (static_cast<uint64_t>(found->second->generation) << 32) |
                   static_cast<uint32_t>(fd);
  return epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) == 0;
}

// Call this before closing the descriptor, since epoll can only delete one that is open.
void EventLoop::Remove(int fd) {
  if (m_watches.erase(fd) == 0) return;
  epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::AddTimer(int64_t delayMs,
                                       std::function<void()> callback) {
  TimerId id = m_nextTimer++;
  m_timers.emplace(NowMs() + (delayMs < 0 ? 0 : delayMs),
                   Timer{id, std::move(callback)});
  return id;
}

// The map is sorted by time, not id, hence the search; an unknown id does nothing.
void EventLoop::CancelTimer(TimerId id) {
  for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
    if (it->second.id == id) {
      m_timers.erase(it);
      return;
    }
  }
}

int EventLoop::NextTimeoutMs() const {
  // -1 lets epoll wait without a time limit.
  if (m_timers.empty()) return -1;
  int64_t wait = m_timers.begin()->first - NowMs();
  if (wait < 0) return 0;
  // The cap keeps the value within an int; a timer 90 s away just causes one early wake-up with
  // nothing due.
  return wait > 60000 ? 60000 : static_cast<int>(wait);
}

void EventLoop::RunDueTimers() {
  const int64_t now = NowMs();
  // Only timers due now: one added by a callback runs on a later pass.
  std::vector<Timer> due;
  while (!m_timers.empty() && m_timers.begin()->first <= now) {
    due.push_back(std::move(m_timers.begin()->second));
    m_timers.erase(m_timers.begin());
  }
  for (Timer& timer : due) timer.callback();
}

void EventLoop::Run() {
  m_running = true;
  struct epoll_event events[64];
  while (m_running) {
    int count = epoll_wait(m_epoll, events, 64, NextTimeoutMs());
    if (count < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("epoll_wait failed: %s", strerror(errno));
      return;
    }
    // Stop() called in a handler also skips the rest of the batch and the timers.
    for (int i = 0; i < count && m_running; ++i) {
      const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
      const uint32_t generation =
          static_cast<uint32_t>(events[i].data.u64 >> 32);
      auto found = m_watches.find(fd);
      if (found == m_watches.end() || found->second->generation != generation)
        continue;
      // Keeps the handler alive while it removes itself.
      std::shared_ptr<Watch> watch = found->second;
      watch->handler(events[i].events);
    }
    if (m_running) RunDueTimers();
  }
}

}  // namespace commmgr
