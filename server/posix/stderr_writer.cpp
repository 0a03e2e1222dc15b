/*
 * Takes log lines to stderr without making the caller wait for a slow reader. Push writes a line
 * itself when nothing is queued and stderr is ready; otherwise it queues the line for a thread
 * started on demand, which writes in batches. One mutex guards the queue, its byte count, the
 * count of lost lines and the stop deadline, and it is released while a batch is written. Flush
 * sets the deadline and waits for the thread to end.
 */
#include "stderr_writer.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace commmgr {
namespace {

// stderr is the journal when JOURNAL_STREAM names its device and inode.
bool StderrIsJournal() {
  const char* stream = getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  // The variable is inherited and may outlive a redirection of stderr, so its presence alone
  // proves nothing. "8:1234" matches only if stderr is on device 8 with inode 1234.
  unsigned long long device = 0, inode = 0;
  if (sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat info;
  if (fstat(STDERR_FILENO, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

// Lines on their way to stderr and the thread that writes them. Never
// destroyed: lines may be logged until the process ends.
class StderrWriter : public LogSink {
 public:
  StderrWriter() : m_journal(StderrIsJournal()) {}

  bool journal() const override { return m_journal; }

  void Push(std::string line) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    // m_bytes also covers the batch being written. At the default limit of 262144 with 262100
    // bytes waiting, a line of 100 bytes is counted as lost while one of 40 still fits.
    if (m_bytes + line.size() > m_limit) {
      ++m_lost;
      return;
    }
    // Nothing waiting and stderr ready: written at once, in order.
    if (m_lines.empty() && !m_writing && m_lost == 0 && WritableNow()) {
      ssize_t written = write(STDERR_FILENO, line.data(), line.size());
      if (written == static_cast<ssize_t>(line.size())) return;
      // After a short write only the rest is queued, and it comes first because the queue was
      // empty.
      if (written > 0) line.erase(0, static_cast<size_t>(written));
    }
    m_bytes += line.size();
    m_lines.push_back(std::move(line));
    // Also true after Flush has taken the previous thread away; zero clears the deadline it left.
    if (!m_thread.joinable()) {
      m_stopAt = 0;
      m_thread = std::thread([this] { Run(); });
    }
    m_wake.notify_one();
  }

  void SetBacklogLimit(size_t bytes) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_limit = bytes;
  }

  void Flush(int timeoutMs) override {
    std::thread writer;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      if (!m_thread.joinable()) return;
      // At least 1 ms, so a timeout of zero or less still sets a deadline.
      m_stopAt = NowMs() + (timeoutMs > 0 ? timeoutMs : 1);
      m_wake.notify_one();
      // The thread is moved out under the lock but joined after its release, because the writer
      // needs the mutex to finish; joining while holding it would deadlock.
      writer = std::move(m_thread);
    }
    writer.join();
  }

 private:
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // A timeout of zero makes poll return at once, so Push does not wait here while holding the
  // mutex.
  static bool WritableNow() {
    struct pollfd wait = {STDERR_FILENO, POLLOUT, 0};
    return poll(&wait, 1, 0) > 0 && (wait.revents & POLLOUT);
  }

  bool Stopping() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_stopAt != 0 && NowMs() >= m_stopAt;
  }

  // Waits until stderr takes a line; false when told to stop first.
  bool WaitWritable() {
    for (;;) {
      struct pollfd wait = {STDERR_FILENO, POLLOUT, 0};
      // Waits in slices of 100 ms, so a deadline set meanwhile is noticed even if stderr stays
      // blocked.
      int ready = poll(&wait, 1, 100);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
      if (Stopping()) return false;
    }
  }

  // Writes one line; false when stderr is gone or the writer must stop.
  bool WriteLine(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
      if (!WaitWritable()) return false;
      ssize_t written =
          write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (written <= 0) return false;
      done += static_cast<size_t>(written);
    }
    return true;
  }

  void Run() {
    std::unique_lock<std::mutex> hold(m_mutex);
    for (;;) {
      m_wake.wait_for(hold, std::chrono::milliseconds(100), [this] {
        return !m_lines.empty() || m_lost > 0 || m_stopAt != 0;
      });
      if (m_lines.empty() && m_lost == 0) {
        // With a deadline set, the thread leaves as soon as the queue is empty, without waiting
        // for the time to run out.
        if (m_stopAt != 0) return;
        continue;
      }
      std::deque<std::string> batch;
      batch.swap(m_lines);
      const uint64_t lost = m_lost;
      m_lost = 0;
      // Tells Push not to write directly while the lock is free, as its line would overtake this
      // batch.
      m_writing = true;
      hold.unlock();
      bool ok = true;
      if (lost > 0) ok = WriteLine(std::to_string(lost) + " log lines lost\n");
      size_t writtenLines = 0;
      for (const std::string& line : batch) {
        if (!ok) break;
        ok = WriteLine(line);
        if (ok) ++writtenLines;
      }
      hold.lock();
      m_writing = false;
      // Lines not written count as lost; the backlog is free again.
      size_t batchBytes = 0;
      for (const std::string& line : batch) batchBytes += line.size();
      m_bytes -= batchBytes;
      if (!ok) {
        // If 2 of 5 lines went out, 3 are added, and a later pass reports them. A line cut off
        // midway counts as lost too.
        m_lost += batch.size() - writtenLines;
        if (m_stopAt != 0 && NowMs() >= m_stopAt) {
          m_lines.clear();
          m_bytes = 0;
          return;
        }
      }
    }
  }

  const bool m_journal;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::string> m_lines;
  size_t m_bytes = 0;
  size_t m_limit = 256 * 1024;
  uint64_t m_lost = 0;
  bool m_writing = false;  // the writer thread is writing a batch
  int64_t m_stopAt = 0;
  std::thread m_thread;
};

}  // namespace

void UseStderrWriter() {
  // A static local is initialised once, even when threads call this together, so the sink is set a
  // single time.
  static StderrWriter* writer = [] {
    auto* made = new StderrWriter;
    SetLogSink(made);
    return made;
  }();
  (void)writer;
}

}  // namespace commmgr
