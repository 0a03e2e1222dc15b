/*
 * Queues writes for one open tty, sends them in order as the tty takes them, and keeps its epoll
 * interest and one deadline timer in step with the queue. QueueWrite() neither writes nor arms the
 * timer, so the caller has to follow it with Flush(). A write leaves the queue with an answer from
 * Flush(), ExpireWrites() or TakeUnanswered(), and its bytes leave m_queuedBytes in the same step.
 * On destruction the descriptor passes to LingeringTtys, which polls it until its output has
 * drained or its time is up.
 */
#include "port_session.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "wire.h"

namespace commmgr {
namespace {

constexpr int64_t kLingerMs = 1000;
constexpr int64_t kLingerPollMs = 20;

}  // namespace

// ---- LingeringTtys ---------------------------------------------------------

LingeringTtys::~LingeringTtys() {
  for (const auto& item : m_fds) CloseTtyNow(item.first);
}

void LingeringTtys::Add(int fd, const std::string& path) {
  if (fd < 0) return;
  m_fds[fd] = path;
  // The first look happens at once, so a tty with nothing left to send is closed before this
  // returns.
  Poll(fd, NowMs() + kLingerMs);
}

void LingeringTtys::CloseNow(const std::string& path) {
  for (auto it = m_fds.begin(); it != m_fds.end(); ++it) {
    if (it->second == path) {
      CloseTtyNow(it->first);
      m_fds.erase(it);
      return;
    }
  }
}

void LingeringTtys::Poll(int fd, int64_t giveUpAt) {
  // Bytes already answered with SUCCEED still go out, for up to a second.
  if (TtyOutputPending(fd) == 0 || NowMs() >= giveUpAt) {
    m_fds.erase(fd);
    CloseTtyNow(fd);
    return;
  }
  m_loop.AddTimer(kLingerPollMs, [this, fd, giveUpAt] {
    // CloseNow() may have closed the descriptor since the timer was set; without this check it
    // would be polled and closed a second time.
    if (m_fds.count(fd)) Poll(fd, giveUpAt);
  });
}

// ---- PortSession -----------------------------------------------------------

PortSession::PortSession(EventLoop& loop, LingeringTtys& lingering,
                         int32_t number, ClientId owner,
                         std::unique_ptr<TtyPort> tty,
                         std::function<void(uint32_t)> onEvent,
                         std::function<void()> onDeadline)
    : m_loop(loop),
      m_lingering(lingering),
      m_number(number),
      m_owner(owner),
      m_tty(std::move(tty)),
      m_onEvent(std::move(onEvent)),
      m_onDeadline(std::move(onDeadline)) {
  UpdateEvents();
}

PortSession::~PortSession() {
  if (m_timer) m_loop.CancelTimer(m_timer);
  // The tty leaves the loop before TakeFd() gives its descriptor away, as it stays open in
  // m_lingering and its events must no longer reach m_onEvent.
  if (m_watched) m_loop.Remove(m_tty->fd());
  const std::string path = m_tty->path();
  m_lingering.Add(m_tty->TakeFd(), path);
}

bool PortSession::QueueWrite(ClientId client, std::string data,
                             int64_t deadline) {
  // With 60000 bytes queued, 5536 more are accepted (65536 in all) and 5537 are refused. A refused
  // write changes nothing here, so the caller has to answer it.
  if (m_queuedBytes + data.size() > kWriteLimit) return false;
  m_queuedBytes += data.size();
  m_writes.push_back(PendingWrite{client, std::move(data), 0, deadline});
  return true;
}

PortSession::FlushOutcome PortSession::Flush() {
  FlushOutcome outcome;
  bool blocked = false;
  while (!m_writes.empty()) {
    PendingWrite& head = m_writes.front();
    ssize_t written = write(m_tty->fd(), head.data.data() + head.done,
                            head.data.size() - head.done);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      blocked = true;
      break;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      outcome.failure = std::string("write error: ") + strerror(errno);
      outcome.answers.push_back(
          WriteAnswer{head.client, FailedAnswer(outcome.failure)});
      // The full size is subtracted although part of it may have gone out, because m_queuedBytes
      // counts a write whole until it leaves the queue. Writes behind the failed one stay queued
      // for TakeUnanswered().
      m_queuedBytes -= head.data.size();
      m_writes.pop_front();
      break;
    }
    head.done += static_cast<size_t>(written);
    if (head.done < head.data.size()) continue;
    outcome.answers.push_back(WriteAnswer{head.client, QERN_ANSWER_SUCCEED});
    m_queuedBytes -= head.data.size();
    m_writes.pop_front();
  }
  m_wantWrite = blocked;
  UpdateEvents();
  ArmTimer();
  return outcome;
}

std::vector<WriteAnswer> PortSession::ExpireWrites(int64_t nowMs) {
  // The timer has just fired, so its id is forgotten before ArmTimer() could try to cancel it.
  m_timer = 0;
  std::vector<WriteAnswer> answers;
  // Stopping at the first write not yet due relies on deadlines rising along the queue, which
  // holds while callers add the same allowance to the current time.
  while (!m_writes.empty() && m_writes.front().deadline <= nowMs) {
    const PendingWrite& head = m_writes.front();
    const std::string why = "write timed out (" + std::to_string(head.done) +
                            " of " + std::to_string(head.data.size()) +
                            " bytes written)";
    LOG_WARN("port %d: %s", m_number, why.c_str());
    answers.push_back(WriteAnswer{head.client, FailedAnswer(why)});
    m_queuedBytes -= head.data.size();
    m_writes.pop_front();
  }
  ArmTimer();
  return answers;
}

std::vector<WriteAnswer> PortSession::TakeUnanswered() {
  std::vector<WriteAnswer> answers;
  for (const PendingWrite& write : m_writes)
    answers.push_back(WriteAnswer{write.client, FailedAnswer("port closed")});
  m_writes.clear();
  m_queuedBytes = 0;
  m_wantWrite = false;
  UpdateEvents();
  ArmTimer();
  return answers;
}

ssize_t PortSession::Read(char* buffer, size_t size) {
  return read(m_tty->fd(), buffer, size);
}

void PortSession::SetPaused(bool paused) {
  if (m_paused == paused) return;
  m_paused = paused;
  UpdateEvents();
}

void PortSession::UpdateEvents() {
  // Paused with nothing to write, the tty is not watched at all: a hang-up
  // would otherwise be reported again and again until it is read.
  const uint32_t wanted = (m_paused ? 0u : static_cast<uint32_t>(EPOLLIN)) |
                          (m_wantWrite ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  if (wanted == 0) {
    if (m_watched) m_loop.Remove(m_tty->fd());
    m_watched = false;
    return;
  }
  // EPOLLIN follows m_paused and EPOLLOUT follows m_wantWrite, so a paused port with blocked
  // output is still watched for writing.
  if (!m_watched) {
    m_watched = m_loop.Add(m_tty->fd(), wanted, m_onEvent);
  } else if (wanted != m_events) {
    m_loop.Modify(m_tty->fd(), wanted);
  }
  m_events = wanted;
}

// One timer serves the whole queue by following its head, so this must run whenever the head may
// have changed.
void PortSession::ArmTimer() {
  if (m_timer) m_loop.CancelTimer(m_timer);
  m_timer = 0;
  if (m_writes.empty()) return;
  m_timer = m_loop.AddTimer(m_writes.front().deadline - NowMs(), m_onDeadline);
}

}  // namespace commmgr
