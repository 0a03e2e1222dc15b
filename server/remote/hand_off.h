// Work handed from one thread to another: a queue of functions and an
// eventfd that is readable while the queue is not empty. The receiving
// thread watches fd() in its own poller and calls RunPending().
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace commmgr {

class HandOff {
 public:
  HandOff();
  ~HandOff();
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  bool ok() const { return m_fd >= 0; }
  int fd() const { return m_fd; }

  // Any thread. The function runs on the receiving thread, in post order.
  void Post(std::function<void()> work);
  // The receiving thread: runs what was posted before the call (work
  // posted by the functions themselves waits for the next call).
  void RunPending();
  // Drops what is queued without running it.
  void Clear();

 private:
  int m_fd = -1;
  std::mutex m_mutex;
  std::deque<std::function<void()>> m_queue;
  bool m_signalled = false;  // the eventfd holds a count
};

}  // namespace commmgr
