#include "tty_readers.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "wire.h"

namespace commmgr {

struct TtyReadQueue::ReaderLoop {
  int epoll = -1;
  int wake = -1;  // an eventfd: ttys to watch again, or the end
  std::thread thread;
  std::mutex lock;  // guards the three below; taken after a queue's lock
  std::unordered_map<uint64_t, std::shared_ptr<TtyReadQueue>> queues;
  // Ttys the main loop wants read again: watched by this thread, so that
  // resuming many ports costs the main loop one wake-up, not an epoll_ctl
  // each.
  std::vector<std::shared_ptr<TtyReadQueue>> rewatch;
  bool stopping = false;
  size_t attached = 0;  // main loop only: where the next tty goes

  void Run();
  // False when the thread is to end.
  bool OnWake();
};

namespace {

constexpr uint64_t kWakeId = 0;
constexpr int kEventsPerWait = 64;

}  // namespace

bool TtyReadQueue::ReaderLoop::OnWake() {
  uint64_t count;
  if (read(wake, &count, sizeof count) < 0 && errno != EAGAIN)
    LOG_ERROR("tty reader: eventfd read failed: %s", strerror(errno));
  std::vector<std::shared_ptr<TtyReadQueue>> due;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (stopping) return false;
    due.swap(rewatch);
  }
  for (const auto& queue : due) {
    std::lock_guard<std::mutex> hold(queue->m_lock);
    queue->m_rewatchAsked = false;
    queue->UpdateWatchLocked();
  }
  return true;
}

void TtyReadQueue::ReaderLoop::Run() {
  struct epoll_event events[kEventsPerWait];
  for (;;) {
    const int ready = epoll_wait(epoll, events, kEventsPerWait, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("tty reader: epoll_wait failed: %s", strerror(errno));
      return;
    }
    // Each ready tty once, then the loop waits again: a tty with more
    // comes back in the next turn, after the others had theirs.
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == kWakeId) {
        if (!OnWake()) return;
        continue;
      }
      std::shared_ptr<TtyReadQueue> queue;
      {
        std::lock_guard<std::mutex> hold(lock);
        auto found = queues.find(events[i].data.u64);
        if (found != queues.end()) queue = found->second;
      }
      if (queue) queue->ReadOnce(events[i].events);
    }
  }
}

bool TtyReadQueue::ShouldWatchLocked() const {
  return m_wanted && !m_ended && m_bytes < kQueueLimit;
}

void TtyReadQueue::UpdateWatchLocked() {
  const bool watch = ShouldWatchLocked();
  if (watch == m_watched) return;
  // Not watched at all while not read: a hang-up would otherwise be
  // reported again and again until it is read.
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = m_id;
  if (epoll_ctl(m_loop->epoll, watch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, m_fd,
                &event) != 0) {
    LOG_ERROR("tty reader: epoll_ctl failed: %s", strerror(errno));
    return;
  }
  m_watched = watch;
}

void TtyReadQueue::RewatchLocked() {
  if (m_watched || m_rewatchAsked || !ShouldWatchLocked()) return;
  m_rewatchAsked = true;
  bool first;
  {
    std::lock_guard<std::mutex> hold(m_loop->lock);
    first = m_loop->rewatch.empty();
    m_loop->rewatch.push_back(shared_from_this());
  }
  const uint64_t one = 1;
  if (first && write(m_loop->wake, &one, sizeof one) != sizeof one)
    LOG_ERROR("tty reader: eventfd write failed: %s", strerror(errno));
}

void TtyReadQueue::ReadOnce(uint32_t events) {
  static thread_local char buffer[kMaxPayload];
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_watched) return;  // fetched before it was unwatched
    // Paused: only now unwatched, so a short pause costs no epoll_ctl.
    if (!ShouldWatchLocked()) {
      UpdateWatchLocked();
      return;
    }
    m_busy = true;
  }
  // Without the lock: the read may wait for the tty layer, and the main
  // loop takes and pauses meanwhile.
  ssize_t got;
  do {
    got = read(m_fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  const int error = errno;
  std::unique_lock<std::mutex> hold(m_lock);
  m_busy = false;
  if (!m_ended) {
    bool tell = false;
    if (got > 0) {
      const size_t length = static_cast<size_t>(got);
      // What waits is packed into chunks of a frame's payload: fewer,
      // fuller frames while the main loop is behind.
      size_t used = 0;
      if (!m_queue.chunks.empty()) {
        std::string& last = m_queue.chunks.back();
        used = std::min(length, static_cast<size_t>(kMaxPayload) - last.size());
        last.append(buffer, used);
      }
      if (used < length)
        m_queue.chunks.emplace_back(buffer + used, length - used);
      m_bytes += length;
      tell = true;
    } else if (got == 0 || (error != EAGAIN && error != EWOULDBLOCK) ||
               (events & (EPOLLHUP | EPOLLERR))) {
      // Hung up with nothing left to read, end of file or a failure.
      m_queue.failed = true;
      m_queue.why = got == 0 ? "end of file"
                    : (error == EAGAIN || error == EWOULDBLOCK)
                        ? "hang-up"
                        : strerror(error);
      m_ended = true;
      tell = true;
    }
    UpdateWatchLocked();
    if (tell && !m_notified) {
      m_notified = true;
      m_notify();
    }
  }
  hold.unlock();
  m_idle.notify_all();
}

void TtyReadQueue::Take(Taken* taken) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_notified = false;
  for (std::string& chunk : m_queue.chunks)
    taken->chunks.push_back(std::move(chunk));
  m_queue.chunks.clear();
  m_bytes = 0;
  if (m_queue.failed) {
    taken->failed = true;
    taken->why = std::move(m_queue.why);
    m_queue.failed = false;
  }
  RewatchLocked();
}

void TtyReadQueue::SetWanted(bool on) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_wanted = on;
  // A pause takes effect at the reader loop's next look (it reads no
  // more); resuming watches again at once when it had come to that.
  if (on) RewatchLocked();
}

void TtyReadQueue::Detach() {
  std::unique_lock<std::mutex> hold(m_lock);
  if (m_detached) return;
  m_detached = true;
  m_ended = true;
  UpdateWatchLocked();
  // The descriptor is the port's again once no read uses it.
  m_idle.wait(hold, [this] { return !m_busy; });
  m_queue = Taken();
  m_bytes = 0;
  {
    std::lock_guard<std::mutex> table(m_loop->lock);
    m_loop->queues.erase(m_id);
  }
  --m_loop->attached;
}

TtyReaders::TtyReaders(int count) {
  // The threads take no signal: the stop signals are the main loop's
  // (through its signalfd), whenever it blocks them.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  for (int i = 0; i < std::max(count, 1); ++i) {
    auto loop = std::make_unique<TtyReadQueue::ReaderLoop>();
    loop->epoll = epoll_create1(EPOLL_CLOEXEC);
    loop->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (loop->epoll < 0 || loop->wake < 0 ||
        epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &event) != 0) {
      LOG_ERROR("tty reader: cannot set up a loop: %s", strerror(errno));
      if (loop->epoll >= 0) close(loop->epoll);
      if (loop->wake >= 0) close(loop->wake);
      m_ok = false;
      break;
    }
    TtyReadQueue::ReaderLoop* raw = loop.get();
    loop->thread = std::thread([raw] { raw->Run(); });
    m_loops.push_back(std::move(loop));
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TtyReaders::~TtyReaders() {
  for (auto& loop : m_loops) {
    {
      std::lock_guard<std::mutex> hold(loop->lock);
      loop->stopping = true;
    }
    const uint64_t one = 1;
    if (write(loop->wake, &one, sizeof one) != sizeof one)
      LOG_ERROR("tty reader: cannot stop a loop: %s", strerror(errno));
  }
  for (auto& loop : m_loops) {
    loop->thread.join();
    close(loop->epoll);
    close(loop->wake);
  }
}

std::shared_ptr<TtyReadQueue> TtyReaders::Attach(int fd, bool wanted,
                                                 std::function<void()> notify) {
  if (m_loops.empty()) return nullptr;
  auto fewest = std::min_element(
      m_loops.begin(), m_loops.end(),
      [](const auto& a, const auto& b) { return a->attached < b->attached; });
  TtyReadQueue::ReaderLoop* loop = fewest->get();
  auto queue = std::make_shared<TtyReadQueue>();
  queue->m_fd = fd;
  queue->m_id = m_nextId++;
  queue->m_loop = loop;
  queue->m_notify = std::move(notify);
  {
    std::lock_guard<std::mutex> table(loop->lock);
    loop->queues.emplace(queue->m_id, queue);
  }
  ++loop->attached;
  std::lock_guard<std::mutex> hold(queue->m_lock);
  queue->m_wanted = wanted;
  queue->UpdateWatchLocked();
  return queue;
}

int TtyReaders::CountFor(int setting) {
  if (setting > 0) return setting;
  const unsigned cpus = std::thread::hardware_concurrency();
  return static_cast<int>(
      std::clamp(cpus, 1u, static_cast<unsigned>(kAutoMax)));
}

}  // namespace commmgr
