#include "socket_link.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/data_node.h"

namespace commmgr {

SocketLink::SocketLink(EpollLoop& loop, int fd) : m_loop(loop), m_fd(fd) {}

SocketLink::~SocketLink() {
  *m_alive = false;
  Close();
}

void SocketLink::Start(Callbacks callbacks) {
  m_callbacks = std::make_shared<Callbacks>(std::move(callbacks));
  m_watch = m_loop.Watch(m_fd, EPOLLIN | EPOLLRDHUP,
                         [this](uint32_t events) { OnEvents(events); });
}

void SocketLink::Close() {
  m_watch.Reset();
  m_callbacks.reset();
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

ClientLink::SendStatus SocketLink::Send(const char* message, size_t length,
                                        std::string* error) {
  for (;;) {
    ssize_t sent = send(m_fd, message, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return SendStatus::kSent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!m_wantWrite) {
        m_wantWrite = true;
        UpdateEvents();
      }
      return SendStatus::kBlocked;
    }
    *error = strerror(errno);
    return SendStatus::kFailed;
  }
}

void SocketLink::SetReading(bool on) {
  if (m_reading == on) return;
  m_reading = on;
  UpdateEvents();
}

bool SocketLink::PeerClosed() {
  char byte;
  return m_fd >= 0 && recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void SocketLink::UpdateEvents() {
  if (!m_watch) return;
  uint32_t events = 0;
  if (m_reading) events |= EPOLLIN | EPOLLRDHUP;
  if (m_wantWrite) events |= EPOLLOUT;
  EpollLoop::SetEvents(m_watch, events);
}

void SocketLink::OnEvents(uint32_t events) {
  // Both outlive the link when a callback destroys it.
  std::shared_ptr<bool> alive = m_alive;
  std::shared_ptr<Callbacks> callbacks = m_callbacks;
  if (!callbacks) return;
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && m_wantWrite) {
    // A Send blocked again inside the callback sets it once more: the
    // watch then stays as it is.
    m_wantWrite = false;
    callbacks->writable();
    if (!*alive) return;
    if (!m_wantWrite) UpdateEvents();
  }
  if (m_reading && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
    Read(*callbacks, alive);
}

void SocketLink::Read(const Callbacks& callbacks,
                      const std::shared_ptr<bool>& alive) {
  // One byte more than the largest message tells an oversize one apart
  // (MSG_TRUNC also reports its real length). One buffer per thread.
  static thread_local char buffer[FRAME_BUFFER_SIZE + 1];
  for (int turn = 0; turn < kMessagesPerTurn; ++turn) {
    // Stops as soon as the reader is told to stop.
    if (!*alive || !m_reading || m_fd < 0) return;
    ssize_t got = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      callbacks.closed(std::string("receive failed: ") + strerror(errno));
      return;
    }
    // Also a message of 0 bytes, which cannot be told from the close.
    if (got == 0) {
      callbacks.closed("closed by the client");
      return;
    }
    callbacks.message(buffer, static_cast<size_t>(got));
  }
}

}  // namespace commmgr
