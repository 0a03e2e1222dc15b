#include "hand_off.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace commmgr {

HandOff::HandOff() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HandOff::~HandOff() {
  if (m_fd >= 0) close(m_fd);
}

void HandOff::Post(std::function<void()> work) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(work));
    wake = !m_signalled;
    m_signalled = true;
  }
  // One write per batch: the receiver takes the whole queue at once.
  if (wake) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t done = write(m_fd, &one, sizeof one);
  }
}

void HandOff::RunPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t count;
    [[maybe_unused]] ssize_t done = read(m_fd, &count, sizeof count);
    m_signalled = false;
    batch.swap(m_queue);
  }
  for (auto& work : batch) work();
}

void HandOff::Clear() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped.swap(m_queue);
  }
  // Destroyed here, outside the lock: a capture's destructor may post.
}

}  // namespace commmgr
