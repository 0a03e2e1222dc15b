// Reader loops: threads that read ttys for the main loop, so one slow tty
// read (the tty layer moving the next chunk in) never holds up the others
// or the clients. Each tty is read by one loop, once per ready turn; what
// it read waits in the tty's TtyReadQueue until the main loop takes it.
//
// Who owns what: a TtyReadQueue belongs to its port on the main loop;
// the reader loop only appends to it, under its lock, and never closes
// the descriptor. Detach (main loop) waits for a read in progress, so the
// port may close the descriptor right after it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace commmgr {

class TtyReaders;

class TtyReadQueue : public std::enable_shared_from_this<TtyReadQueue> {
 public:
  // Above this many bytes read and not taken the tty is not read: the
  // main loop is behind, and the tty's own buffer holds the rest.
  static constexpr size_t kQueueLimit = 64 * 1024;

  // What Take hands over.
  struct Taken {
    std::deque<std::string> chunks;
    bool failed = false;  // the read failed: `why`, after the chunks
    std::string why;
  };

  // Main loop: appends what was read so far to `taken` (chunks of at most
  // kMaxPayload), and reads again if it had stopped for the limit.
  void Take(Taken* taken);
  // Main loop: read while `on` (back-pressure).
  void SetWanted(bool on);
  // Main loop: no more reads; waits for one in progress. Idempotent.
  void Detach();

 private:
  friend class TtyReaders;
  struct ReaderLoop;

  bool ShouldWatchLocked() const;
  // Watches or unwatches the tty as ShouldWatchLocked says (the reader
  // loop's thread, Attach and Detach).
  void UpdateWatchLocked();
  // From the main loop: has the reader loop watch the tty again.
  void RewatchLocked();
  // On the reader loop: one read, then the main loop is told.
  void ReadOnce(uint32_t events);

  std::mutex m_lock;
  std::condition_variable m_idle;  // a read in progress ended
  int m_fd = -1;
  uint64_t m_id = 0;
  ReaderLoop* m_loop = nullptr;
  // Posts the main loop's drain (called under m_lock, at most once
  // between two Takes).
  std::function<void()> m_notify;
  bool m_wanted = true;
  bool m_watched = false;
  bool m_ended = false;         // detached or failed: never read again
  bool m_detached = false;      // out of the reader loop's table
  bool m_busy = false;          // a read without the lock is in progress
  bool m_notified = false;      // a drain is posted and has not taken yet
  bool m_rewatchAsked = false;  // on the reader loop's rewatch list
  size_t m_bytes = 0;
  Taken m_queue;
};

class TtyReaders {
 public:
  // `count` loops (at least 1), each a thread of its own.
  explicit TtyReaders(int count);
  ~TtyReaders();
  TtyReaders(const TtyReaders&) = delete;
  TtyReaders& operator=(const TtyReaders&) = delete;

  // False when a loop could not be set up (logged).
  bool ok() const { return m_ok; }
  int count() const { return static_cast<int>(m_loops.size()); }

  // Starts reading `fd` on the loop with the fewest ttys; `notify` posts
  // the drain to the main loop (called on the reader loop, under the
  // queue's lock: it may only post). Reading starts as `wanted` says.
  std::shared_ptr<TtyReadQueue> Attach(int fd, bool wanted,
                                       std::function<void()> notify);

  // The number of loops for `setting` (0: one per CPU, at most kAutoMax).
  // A tty read often sleeps until the tty layer has moved the next chunk
  // in, and the ttys of one loop wait one after the other: at full speed a
  // loop per busy tty pays, and an idle loop never wakes.
  static int CountFor(int setting);
  static constexpr int kAutoMax = 32;

 private:
  std::vector<std::unique_ptr<TtyReadQueue::ReaderLoop>> m_loops;
  uint64_t m_nextId = 1;
  bool m_ok = true;
};

}  // namespace commmgr
