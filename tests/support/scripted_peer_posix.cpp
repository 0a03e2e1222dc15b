// The scripted peer on Linux: a SOCK_SEQPACKET listener at
// "<runtime dir>/<name>", the same path the pipe client computes.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "scripted_peer.h"
#include "transport/local_socket.h"

namespace qern_test {

namespace {

// Waits for `events` on fd. True when ready, false on time-out.
bool PollFor(int fd, short events, int timeoutMs, short* pRevents = nullptr) {
  pollfd pfd = {fd, events, 0};
  // The deadline is fixed once, so a poll restarted after a signal (EINTR) waits only for the time
  // left instead of the full time-out again.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // With no time left, poll still runs once with 0, so an fd that is already ready is reported
    // even for a time-out of 0.
    int n = poll(&pfd, 1, left < 0 ? 0 : static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (pRevents != nullptr) *pRevents = pfd.revents;
    // A hang-up or socket error also counts as ready, whatever was asked for; the caller's next
    // recv then finds out which it is.
    return n > 0;
  }
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero, so one that exactly fills sun_path is refused too:
  // with the 108 bytes of Linux, 107 characters are the longest.
  if (path.size() >= sizeof(addr.sun_path)) {
    throw std::runtime_error("socket path too long: " + path);
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

// bClosed is never reset: once it is set, ReadOne fails at once. pending holds messages that
// WaitClosed read while looking for the close.
struct PeerClient::Impl {
  int fd = -1;
  bool bClosed = false;
  std::deque<std::string> pending;

  // One message into `out`; false on time-out or when the client is gone.
  bool ReadOne(int timeoutMs, std::string* out) {
    if (fd < 0 || bClosed) return false;
    if (!PollFor(fd, POLLIN, timeoutMs)) return false;
    // Peeking with MSG_TRUNC and no buffer returns the full length of the next message and leaves
    // it queued. The second recv needs that length, because a SOCK_SEQPACKET read into a shorter
    // buffer loses the rest of the message.
    ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    // EAGAIN and EINTR only mean that there is no message this time, so the connection stays
    // usable; other errors mark it closed.
    if (size <= 0) {
      // 0: the client closed (an empty message cannot be told apart and is
      // never sent by the client).
      if (size == 0 || (errno != EAGAIN && errno != EINTR)) bClosed = true;
      return false;
    }
    out->assign(static_cast<size_t>(size), '\0');
    ssize_t n = recv(fd, &(*out)[0], out->size(), MSG_DONTWAIT);
    if (n <= 0) {
      bClosed = true;
      return false;
    }
    out->resize(static_cast<size_t>(n));
    return true;
  }
};

PeerClient::PeerClient(std::unique_ptr<Impl> pImpl)
    : m_pImpl(std::move(pImpl)) {}

PeerClient::~PeerClient() { Drop(); }

std::optional<std::string> PeerClient::Receive(int timeoutMs) {
  // Messages set aside by WaitClosed are older than anything still in the socket, so they go
  // first. They can be fetched even after the connection has closed, without touching the fd or
  // waiting.
  if (!m_pImpl->pending.empty()) {
    std::string message = std::move(m_pImpl->pending.front());
    m_pImpl->pending.pop_front();
    return message;
  }
  std::string message;
  if (!m_pImpl->ReadOne(timeoutMs, &message)) return std::nullopt;
  return message;
}

bool PeerClient::Send(const std::string& bytes) {
  if (m_pImpl->fd < 0) return false;
  // MSG_NOSIGNAL makes a vanished client show up as a failed send; otherwise SIGPIPE would end the
  // test process. The socket is a blocking one, so this call waits while the client's queue is
  // full.
  ssize_t n = send(m_pImpl->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(bytes.size());
}

bool PeerClient::WaitClosed(int timeoutMs) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The close is seen only after the messages queued ahead of it have been read, so each one is
  // taken out and stored in arrival order. After Drop the loop is skipped and the result is true.
  while (!m_pImpl->bClosed && m_pImpl->fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    std::string message;
    if (m_pImpl->ReadOne(static_cast<int>(left), &message)) {
      m_pImpl->pending.push_back(std::move(message));
    }
  }
  return true;
}

bool PeerClient::ShutdownRead() {
  return m_pImpl->fd >= 0 && shutdown(m_pImpl->fd, SHUT_RD) == 0;
}

void PeerClient::Drop() {
  // May be called repeatedly: the destructor calls it again after an explicit Drop, and the fd of
  // -1 prevents a second close.
  if (m_pImpl->fd >= 0) close(m_pImpl->fd);
  m_pImpl->fd = -1;
  m_pImpl->bClosed = true;
}

struct ScriptedPeer::Impl {
  std::string path;
  int listenFd = -1;
  std::vector<int> dummyFds;  // connections that fill the backlog (busy)
};

ScriptedPeer::ScriptedPeer(const std::string& name, PeerOptions options)
    : m_strName(name), m_options(options), m_pImpl(new Impl) {
  // The runtime directory is read once, here, so it must be set before the peer is constructed;
  // later changes do not move this peer.
  m_pImpl->path = std::string(GetRuntimeDir()) + "/" + name;
  if (!Listen()) throw std::runtime_error("cannot listen on " + m_pImpl->path);
}

ScriptedPeer::~ScriptedPeer() { StopListening(); }

bool ScriptedPeer::Listen() {
  if (m_pImpl->listenFd >= 0) return true;
  sockaddr_un addr = AddressOf(m_pImpl->path);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // bind fails when the path already exists, so a socket file left by an earlier listener is
  // removed first.
  unlink(m_pImpl->path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, m_options.bAllBusy ? 0 : 16) != 0) {
    close(fd);
    return false;
  }
  m_pImpl->listenFd = fd;
  if (m_options.bAllBusy) {
    // Connections nobody accepts until connect() reports a full backlog.
    for (int i = 0; i < 64; ++i) {
      // Non-blocking, because connect on a full backlog would otherwise wait for an accept that
      // never comes; here it fails and ends the loop.
      int dummy =
          socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (connect(dummy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) !=
          0) {
        close(dummy);
        break;
      }
      m_pImpl->dummyFds.push_back(dummy);
    }
  }
  return true;
}

void ScriptedPeer::StopListening() {
  // The dummies are closed before the listening check, so they go even if there is no listener.
  // Accepted clients have their own descriptors and stay connected.
  for (int fd : m_pImpl->dummyFds) close(fd);
  m_pImpl->dummyFds.clear();
  if (m_pImpl->listenFd < 0) return;
  close(m_pImpl->listenFd);
  m_pImpl->listenFd = -1;
  unlink(m_pImpl->path.c_str());
}

bool ScriptedPeer::IsListening() const { return m_pImpl->listenFd >= 0; }

std::unique_ptr<PeerClient> ScriptedPeer::Accept(int timeoutMs) {
  if (m_pImpl->listenFd < 0) return nullptr;
  // A listening socket becomes readable when a connection is waiting, so the accept below normally
  // returns at once.
  if (!PollFor(m_pImpl->listenFd, POLLIN, timeoutMs)) return nullptr;
  int fd = accept4(m_pImpl->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  ++m_lConnections;
  std::unique_ptr<PeerClient::Impl> pImpl(new PeerClient::Impl);
  pImpl->fd = fd;
  return std::unique_ptr<PeerClient>(new PeerClient(std::move(pImpl)));
}

}  // namespace qern_test
