// An open port: the one owner of its tty descriptor, the writes waiting
// for it, their deadline timer and, after the release, the lingering
// close. Its methods never call back into the server: what must be told
// to clients is returned, and the server tells them once the session is no
// longer in use.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_session.h"
#include "event_loop.h"
#include "tty_port.h"

namespace commmgr {

// Released ttys whose output is still draining, closed once it has gone
// out or after a second. Owns those descriptors.
class LingeringTtys {
 public:
  explicit LingeringTtys(EventLoop& loop) : m_loop(loop) {}
  ~LingeringTtys();
  LingeringTtys(const LingeringTtys&) = delete;
  LingeringTtys& operator=(const LingeringTtys&) = delete;

  void Add(int fd, const std::string& path);
  // Closes the descriptor still draining for `path` at once (a new open of
  // the same tty would otherwise find it locked).
  void CloseNow(const std::string& path);

 private:
  void Poll(int fd, int64_t giveUpAt);

  EventLoop& m_loop;
  std::map<int, std::string> m_fds;
};

// The answer to one write, for its client.
struct WriteAnswer {
  ClientId client = 0;
  std::string text;
};

class PortSession {
 public:
  // Most bytes waiting to be written to one port.
  static constexpr size_t kWriteLimit = 64 * 1024;

  // `onEvent` gets the tty's epoll events, `onDeadline` fires when the
  // first waiting write is due; both are called from the loop only.
  PortSession(EventLoop& loop, LingeringTtys& lingering, int32_t number,
              ClientId owner, std::unique_ptr<TtyPort> tty,
              std::function<void(uint32_t)> onEvent,
              std::function<void()> onDeadline);
  // Stops watching the tty and hands it to the lingering closes. Writes
  // still waiting are dropped: take them first with TakeUnanswered().
  ~PortSession();
  PortSession(const PortSession&) = delete;
  PortSession& operator=(const PortSession&) = delete;

  int32_t number() const { return m_number; }
  ClientId owner() const { return m_owner; }
  const std::string& path() const { return m_tty->path(); }
  size_t queuedWriteBytes() const { return m_queuedBytes; }

  // False when the write queue has no room for `data`.
  bool QueueWrite(ClientId client, std::string data, int64_t deadline);

  // Writes what the tty takes. Answers the writes done; `failure` is set
  // when the tty refused a write (the port must then be hung up).
  struct FlushOutcome {
    std::vector<WriteAnswer> answers;
    std::string failure;
  };
  FlushOutcome Flush();
  // Answers the writes whose deadline has passed.
  std::vector<WriteAnswer> ExpireWrites(int64_t nowMs);
  // Answers every write still waiting with "FAILED: port closed".
  std::vector<WriteAnswer> TakeUnanswered();

  // read(2) on the tty.
  ssize_t Read(char* buffer, size_t size);
  // Backpressure: while paused the tty is not read (its data stays in the
  // driver, and the device's flow control or buffer takes over).
  void SetPaused(bool paused);
  bool paused() const { return m_paused; }

 private:
  struct PendingWrite {
    ClientId client = 0;
    std::string data;
    size_t done = 0;
    int64_t deadline = 0;
  };

  void UpdateEvents();
  void ArmTimer();

  EventLoop& m_loop;
  LingeringTtys& m_lingering;
  int32_t m_number;
  ClientId m_owner;
  std::unique_ptr<TtyPort> m_tty;
  std::function<void(uint32_t)> m_onEvent;
  std::function<void()> m_onDeadline;
  std::deque<PendingWrite> m_writes;
  size_t m_queuedBytes = 0;
  EventLoop::TimerId m_timer = 0;
  bool m_wantWrite = false;
  bool m_paused = false;
  bool m_watched = false;
  uint32_t m_events = 0;
};

}  // namespace commmgr
