/*
 * Waits in epoll for descriptor events, wake-ups and stop signals, and runs their handlers on the
 * thread inside Run. Each watch is a shared entry in m_watches with a generation number;
 * generation and descriptor travel through epoll as the event's 64-bit data and are checked before
 * dispatch, so events of a dropped watch are discarded. Handles refer weakly to the loop and may
 * outlive it. Deferred work runs after each handler, due timers once per round.
 */
#include "epoll_loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"

namespace commmgr {

// A watch's handle: stops the watch unless the loop is gone.
class EpollLoop::WatchToken : public LoopHandle::Token {
 public:
  WatchToken(std::weak_ptr<EpollLoop*> loop, std::weak_ptr<WatchEntry> entry)
      : m_loop(std::move(loop)), m_entry(std::move(entry)) {}
  void Cancel() override {
    std::shared_ptr<EpollLoop*> loop = m_loop.lock();
    std::shared_ptr<WatchEntry> entry = m_entry.lock();
    // The generation goes along because an old entry can still be alive while it is dispatched,
    // after a new watch has taken its descriptor.
    if (loop && entry) (*loop)->Unwatch(entry->fd, entry->generation);
  }
  bool Active() const override {
    return !m_loop.expired() && !m_entry.expired();
  }
  bool SetEvents(uint32_t events) {
    std::shared_ptr<EpollLoop*> loop = m_loop.lock();
    std::shared_ptr<WatchEntry> entry = m_entry.lock();
    return loop && entry && (*loop)->Modify(*entry, events);
  }

 private:
  std::weak_ptr<EpollLoop*> m_loop;
  std::weak_ptr<WatchEntry> m_entry;
};

// Nothing is thrown when a descriptor cannot be had: ok() tells. m_alive holds the loop's address
// for the handles, which lock it before each use.
EpollLoop::EpollLoop()
    : m_epoll(epoll_create1(EPOLL_CLOEXEC)),
      m_wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_alive(std::make_shared<EpollLoop*>(this)) {
  if (m_epoll >= 0 && m_wake >= 0) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    // Generation 0 is never a watch's: the wake-up.
    event.data.u64 = static_cast<uint32_t>(m_wake);
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
  }
}

EpollLoop::~EpollLoop() {
  // Dropped while m_alive still stands, so its token can reach Unwatch before the descriptor is
  // closed.
  m_signalWatch.Reset();
  if (m_signalFd >= 0) close(m_signalFd);
  // From here on handles find no loop. A handler destroyed with m_watches may own handles itself,
  // and their Cancel must not change the map while it is being cleared.
  m_alive.reset();
  m_watches.clear();
  if (m_wake >= 0) close(m_wake);
  if (m_epoll >= 0) close(m_epoll);
}

LoopHandle EpollLoop::Watch(int fd, uint32_t events, Handler handler) {
  auto entry = std::make_shared<WatchEntry>();
  entry->fd = fd;
  entry->generation = ++m_generation;
  // The counter wraps to 0 after 4294967295 watches; that value marks the wake-up and is skipped.
  if (entry->generation == 0) entry->generation = ++m_generation;
  entry->events = events;
  entry->handler = std::move(handler);
  struct epoll_event event = {};
  event.events = events;
  // The generation tells a stale event of a closed and reused descriptor
  // from one for its new owner.
  event.data.u64 = (static_cast<uint64_t>(entry->generation) << 32) |
                   static_cast<uint32_t>(fd);
  if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    // Watched already (a handler replacing its own watch): the new watch
    // takes over, the old handle ends.
    const bool replaced = errno == EEXIST && m_watches.count(fd) &&
                          epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) == 0;
    if (!replaced) {
      LOG_ERROR("epoll add of fd %d failed: %s", fd, strerror(errno));
      return LoopHandle();
    }
  }
  // Replacing an older entry releases it here, so the old handle turns inactive once nothing else
  // holds the entry.
  m_watches[fd] = entry;
  return LoopHandle(std::make_unique<WatchToken>(m_alive, entry));
}

bool EpollLoop::SetEvents(const LoopHandle& watch, uint32_t events) {
  // An empty handle, or one of another kind such as a stop signal's, gives null and so false.
  auto* token = dynamic_cast<WatchToken*>(watch.token());
  return token && token->SetEvents(events);
}

bool EpollLoop::Modify(WatchEntry& entry, uint32_t events) {
  if (entry.events == events) return true;
  struct epoll_event event = {};
  event.events = events;
  event.data.u64 = (static_cast<uint64_t>(entry.generation) << 32) |
                   static_cast<uint32_t>(entry.fd);
  if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, entry.fd, &event) != 0) return false;
  // Changed only after epoll agreed, so that the shortcut above compares with what is really set.
  entry.events = events;
  return true;
}

void EpollLoop::Unwatch(int fd, uint32_t generation) {
  auto found = m_watches.find(fd);
  if (found == m_watches.end() || found->second->generation != generation)
    return;
  m_watches.erase(found);
  // The result does not matter: a descriptor closed before its handle was dropped may have left
  // epoll already.
  epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void EpollLoop::Wake() {
  // Adds to the eventfd's counter, so several wake-ups before the loop reads it make one event.
  const uint64_t one = 1;
  ssize_t written = write(m_wake, &one, sizeof one);
  (void)written;  // already due to wake: the counter is not zero
}

LoopHandle EpollLoop::OnStopSignal(
    std::function<void(const std::string& name)> callback) {
  // The first call sets up the signals; later calls only add a callback.
  if (m_signalFd < 0) {
    // A peer that went away must not end the daemon.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Unblocked, the signals would take their default action and end the process instead of
    // reaching the signalfd. The mask is the calling thread's and is inherited by threads it
    // starts, so this belongs before other threads are started.
    if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return LoopHandle();
    m_signalFd = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_signalFd < 0) {
      LOG_ERROR("signalfd failed: %s", strerror(errno));
      return LoopHandle();
    }
    m_signalWatch =
        Watch(m_signalFd, EPOLLIN, [this](uint32_t) { OnSignalReadable(); });
  }
  // Callbacks are found again by id, since positions in the vector shift when others are erased.
  const uint64_t id = m_nextSignalId++;
  m_stopCallbacks.emplace_back(
      id, std::make_shared<std::function<void(const std::string&)>>(
              std::move(callback)));
  // The subscription's handle: its callback goes when it is dropped.
  class SignalToken : public LoopHandle::Token {
   public:
    SignalToken(std::weak_ptr<EpollLoop*> loop, uint64_t id)
        : m_loop(std::move(loop)), m_id(id) {}
    void Cancel() override {
      if (std::shared_ptr<EpollLoop*> loop = m_loop.lock()) {
        auto& callbacks = (*loop)->m_stopCallbacks;
        callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(),
                                       [this](const auto& item) {
                                         return item.first == m_id;
                                       }),
                        callbacks.end());
      }
      m_cancelled = true;
    }
    bool Active() const override { return !m_cancelled && !m_loop.expired(); }

   private:
    std::weak_ptr<EpollLoop*> m_loop;
    uint64_t m_id;
    bool m_cancelled = false;
  };
  return LoopHandle(std::make_unique<SignalToken>(m_alive, id));
}

void EpollLoop::OnSignalReadable() {
  struct signalfd_siginfo info;
  // The descriptor is non-blocking: pending signals are read one record at a time until a read
  // fails.
  while (read(m_signalFd, &info, sizeof info) == sizeof info) {
    const std::string name = strsignal(static_cast<int>(info.ssi_signo));
    // A copy: a callback may drop its own or another's subscription.
    auto callbacks = m_stopCallbacks;
    // The copied pointers keep each callback alive while it runs, even if it drops itself. One
    // dropped by an earlier callback is still called for this signal.
    for (auto& item : callbacks) (*item.second)(name);
  }
}

void EpollLoop::Run() {
  BeginRun();
  struct epoll_event events[64];
  while (!stopping()) {
    int count = epoll_wait(m_epoll, events, 64, NextTimeoutMs());
    if (count < 0) {
      // An interrupted wait is no failure; the time-out is worked out anew for the next one.
      if (errno == EINTR) continue;
      LOG_ERROR("epoll_wait failed: %s", strerror(errno));
      return;
    }
    for (int i = 0; i < count && !stopping(); ++i) {
      // The low half is the descriptor, the high half the generation: 0x0000000300000007 is
      // descriptor 7, generation 3.
      const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
      const uint32_t generation =
          static_cast<uint32_t>(events[i].data.u64 >> 32);
      if (generation == 0) {
        uint64_t counter;
        // A read takes the whole count and sets it to zero, so the next one fails and ends the
        // loop. Clearing comes before RunDeferred: work posted in between raises a new wake-up and
        // is not left waiting.
        while (read(m_wake, &counter, sizeof counter) > 0) {
        }
        RunDeferred();
        continue;
      }
      auto found = m_watches.find(fd);
      // An earlier handler of this batch may have dropped the watch or given the descriptor number
      // to a new one.
      if (found == m_watches.end() || found->second->generation != generation)
        continue;
      // Keeps the handler alive while it drops its own watch.
      std::shared_ptr<WatchEntry> watch = found->second;
      watch->handler(events[i].events);
      RunDeferred();
    }
    if (!stopping()) RunDueTimers();
  }
}

}  // namespace commmgr
