// CLocalSocket on Linux: an AF_UNIX SOCK_SEQPACKET client at
// "<runtime dir>/<pipe name>". A seqpacket socket keeps message boundaries,
// so one send is one message and one recv returns one whole message.
//
// Teardown and replacement of the descriptor:
// - m_fd is only read or changed under m_lock. A read or write takes the
//   descriptor under the lock and counts itself in m_lUsers for as long as it
//   is inside a system call on it.
// - ClosePipe marks the connection closing (no new user may start), shuts the
//   socket down and signals the wake-up eventfd, which ends every poll/recv/
//   send on it at once, then waits until m_lUsers is 0 and only then closes
//   the descriptor. So a descriptor number is never closed, and therefore
//   never reused, under a running read or write.
// - CancelRead only signals the wake-up eventfd (and clears m_bConnected):
//   the blocked reader returns null, the socket stays open for a farewell.
//   The eventfd is signalled only while a reader is registered, and a reader
//   clears it when it starts, so a wake-up never hits a later read.
// - ConnectServer (one at a time, m_connectLock) closes the old descriptor as
//   above before it installs a new one. Each installed connection gets a new
//   generation number; a read or write that fails late acts (marks lost,
//   closes) only when its generation is still the current one, so it never
//   hits the connection that replaced its own.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "log/log_file.h"
#include "log/log_text.h"
#include "protocol/wire_words.h"
#include "transport/local_socket.h"
#include "transport/open_retry.h"

namespace {

constexpr int kBusyWaitMs = 2000;
constexpr int kAbortPollMs = 50;
constexpr int kReadBufferSize = 10240;
constexpr int kWriteTimeoutMs = 5000;

bool WaitBusy(const std::atomic<bool>* pbAbort) {
  if (pbAbort == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyWaitMs));
    return true;
  }
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pbAbort->load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kAbortPollMs));
  }
  return !pbAbort->load();
}

void DrainEventFd(int fd) {
  uint64_t value = 0;
  while (read(fd, &value, sizeof(value)) > 0) {
  }
}

// Polls fd for `events` and the wake-up fd. Returns the fd's revents, 0 on
// time-out, -1 when woken (errno ECANCELED) or on a poll error.
int PollWithWake(int fd, short events, int wakeFd, int timeoutMs) {
  pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (fds[1].revents != 0) {
      errno = ECANCELED;
      return -1;
    }
    return fds[0].revents;
  }
}

}  // namespace

const char* GetRuntimeDir() {
  thread_local std::string dir;
  const char* env = getenv(QERN_RUNTIME_DIR_ENV);
  dir = (env != nullptr && env[0] != '\0') ? env : QERN_DEFAULT_RUNTIME_DIR;
  return dir.c_str();
}

struct CLocalSocket::Impl {
  std::mutex m_lock;
  std::condition_variable m_cvIdle;
  std::mutex m_connectLock;
  int m_fd = -1;
  int m_wakeFd = -1;
  int m_lUsers = 0;
  // Counts installed connections, so that a late failure of one connection
  // never closes or marks lost the one that replaced it.
  uint64_t m_lGeneration = 0;
  bool m_bClosing = false;
  bool m_bReaderActive = false;

  void ReleaseLocked() {
    --m_lUsers;
    if (m_lUsers == 0) m_cvIdle.notify_all();
  }

  void WakeReaderLocked() {
    if (!m_bReaderActive) return;
    uint64_t one = 1;
    ssize_t ignored = write(m_wakeFd, &one, sizeof(one));
    (void)ignored;
  }

  // Marks the connection closing, ends every system call on it, waits for
  // them to leave and closes the descriptor. Called with `lock` held.
  void CloseLocked(std::unique_lock<std::mutex>& lock,
                   std::atomic<bool>& bConnected,
                   std::atomic<bool>& bDraining) {
    bConnected = false;
    bDraining = false;
    if (m_bClosing) {
      // Another thread is closing this descriptor: wait until it is gone.
      m_cvIdle.wait(lock, [&] { return !m_bClosing; });
      return;
    }
    if (m_fd < 0) return;
    m_bClosing = true;
    shutdown(m_fd, SHUT_RDWR);
    WakeReaderLocked();
    m_cvIdle.wait(lock, [&] { return m_lUsers == 0; });
    close(m_fd);
    m_fd = -1;
    m_bClosing = false;
    m_cvIdle.notify_all();
  }
};

CLocalSocket::CLocalSocket() : m_pImpl(new Impl) {
  m_pImpl->m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CLocalSocket::~CLocalSocket() {
  ClosePipe();
  if (m_pImpl->m_wakeFd >= 0) close(m_pImpl->m_wakeFd);
}

void CLocalSocket::ClosePipe() {
  {
    std::unique_lock<std::mutex> lock(m_pImpl->m_lock);
    m_pImpl->CloseLocked(lock, m_bConnected, m_bDraining);
  }
  NotifyLost();
}

void CLocalSocket::CancelRead() {
  {
    std::lock_guard<std::mutex> guard(m_pImpl->m_lock);
    m_bConnected = false;
    m_bDraining = false;
    m_pImpl->WakeReaderLocked();
  }
  NotifyLost();
}

namespace {

bool CheckPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    LogWrite("ConnectServer failed, Could not open pipe");
    LogWrite("ConnectServer refused server: no credentials, err = %d", errno);
    return false;
  }
  if (cred.uid != geteuid() && cred.uid != 0) {
    LogWrite("ConnectServer failed, Could not open pipe");
    LogWrite("ConnectServer refused server: uid %d is neither ours nor root",
             static_cast<int>(cred.uid));
    return false;
  }
  return true;
}

OpenAttempt OpenOnce(const sockaddr_un& addr, int* pFd) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return OpenAttempt::kFailed;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) ==
      0) {
    *pFd = fd;
    return OpenAttempt::kOpened;
  }
  // A full listen backlog is what a busy pipe is on this platform.
  bool busy = (errno == EAGAIN);
  close(fd);
  return busy ? OpenAttempt::kBusy : OpenAttempt::kFailed;
}

}  // namespace

bool CLocalSocket::ConnectServer(const char* szPipeName,
                                 const std::atomic<bool>* pbAbort) {
  Impl& impl = *m_pImpl;
  std::lock_guard<std::mutex> connectGuard(impl.m_connectLock);
  std::string path = std::string(GetRuntimeDir()) + "/" +
                     (szPipeName != nullptr ? szPipeName : "");
  ClosePipe();

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (szPipeName == nullptr || path.size() >= sizeof(addr.sun_path)) {
    LogWrite("ConnectServer failed, Could not open pipe");
    LogWrite("ConnectServer socket path too long or empty: %s", path.c_str());
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  int fd = -1;
  if (!OpenWithBusyRetry([&] { return OpenOnce(addr, &fd); },
                         [&] { return WaitBusy(pbAbort); })) {
    LogWrite("ConnectServer failed, Could not open pipe");
    return false;
  }
  if (!CheckPeer(fd)) {
    close(fd);
    return false;
  }
  std::lock_guard<std::mutex> guard(impl.m_lock);
  impl.m_fd = fd;
  ++impl.m_lGeneration;
  m_bConnected = true;
  return true;
}

namespace {

// Sends one message; waits up to kWriteTimeoutMs while the socket's send
// buffer is full. Returns the count sent or -1 with errno set.
ssize_t SendMessage(int fd, const char* pData, int32_t lLength) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(kWriteTimeoutMs);
  for (;;) {
    ssize_t sent = send(fd, pData, static_cast<size_t>(lLength),
                        MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    // A shutdown by ClosePipe ends this wait at once (POLLHUP).
    pollfd pfd = {fd, POLLOUT, 0};
    int n = poll(&pfd, 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

int32_t CLocalSocket::SendData(const char* pData, int32_t lLength) {
  Impl& impl = *m_pImpl;
  if (pData == nullptr || lLength < 1) {
    LogWrite("SendData failed, data = %s, len = %d, err = %d",
             LogDataText(pData, lLength).c_str(), lLength, EINVAL);
    return -1;
  }
  int fd = -1;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(impl.m_lock);
    if (impl.m_fd >= 0 && !impl.m_bClosing) {
      fd = impl.m_fd;
      generation = impl.m_lGeneration;
      ++impl.m_lUsers;
    } else {
      m_bConnected = false;
    }
  }
  if (fd < 0) {
    LogWrite(
        "SendData failed, data = %s, len = %d, "
        "err = %d(m_hPipe == INVALID_HANDLE_VALUE)",
        LogDataText(pData, lLength).c_str(), lLength, EBADF);
    return -1;
  }
  ssize_t sent = SendMessage(fd, pData, lLength);
  int err = errno;
  {
    std::lock_guard<std::mutex> guard(impl.m_lock);
    impl.ReleaseLocked();
  }
  if (sent == lLength) {
    LogWrite("SendData data = %s, len = %d, sended = %d",
             LogDataText(pData, lLength).c_str(), lLength,
             static_cast<int>(sent));
    return static_cast<int32_t>(sent);
  }
  if (sent >= 0) err = EMSGSIZE;  // seqpacket sends all or nothing
  LogWrite("SendData failed, data = %s, len = %d, err = %d",
           LogDataText(pData, lLength).c_str(), lLength, err);
  // Only the connection written on: the reader reads what the server had
  // already sent, then gives the connection up and closes it.
  {
    std::unique_lock<std::mutex> lock(impl.m_lock);
    if (impl.m_lGeneration != generation) return -1;
    if (m_bConnected.exchange(false)) {
      m_bDraining = true;
      impl.WakeReaderLocked();
      return -1;
    }
    // Already given up by the reader: close it now.
    if (!m_bDraining) impl.CloseLocked(lock, m_bConnected, m_bDraining);
  }
  NotifyLost();
  return -1;
}

namespace {

// Receives one whole message into pBuffer (kReadBufferSize bytes). Returns
// its length (1..kReadBufferSize), or -1 with *pErr set: ECANCELED when woken,
// EMSGSIZE for a longer message (it is discarded), EPIPE when the peer
// closed, ENOMSG for an empty message, EAGAIN when draining found nothing
// more queued. Draining (bDraining set, or set while waiting): only what is
// already queued is read, nothing is waited for.
int ReceiveMessage(int fd, int wakeFd, const std::atomic<bool>& bDraining,
                   char* pBuffer, int* pErr) {
  for (;;) {
    const bool bDrain = bDraining.load();
    if (bDrain) DrainEventFd(wakeFd);
    int revents = PollWithWake(fd, POLLIN, wakeFd, bDrain ? 0 : -1);
    if (revents < 0 && errno == ECANCELED && !bDrain && bDraining.load())
      continue;  // a write failed: read what is queued
    if (revents < 0) {
      *pErr = errno;
      return -1;
    }
    if (revents == 0) {
      *pErr = EAGAIN;
      return -1;
    }
    ssize_t n = recv(fd, pBuffer, kReadBufferSize, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      continue;
    if (n < 0) {
      *pErr = errno;
      return -1;
    }
    if (n == 0) {
      *pErr = (revents & POLLHUP) != 0 ? EPIPE : ENOMSG;
      return -1;
    }
    if (n > kReadBufferSize) {
      *pErr = EMSGSIZE;
      return -1;
    }
    return static_cast<int>(n);
  }
}

}  // namespace

S_READ_DATA* CLocalSocket::GetData() {
  Impl& impl = *m_pImpl;
  LogWrite("CLocalSocket GetData enter \n");
  if (!m_bConnected && !m_bDraining) {
    LogWrite("has disconnected from server \n");
    return nullptr;
  }
  int fd = -1;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(impl.m_lock);
    // Checked again under the lock: a CancelRead or ClosePipe that came
    // after the test above has no reader to wake yet.
    generation = impl.m_lGeneration;
    if (impl.m_fd >= 0 && !impl.m_bClosing && (m_bConnected || m_bDraining)) {
      fd = impl.m_fd;
      ++impl.m_lUsers;
      impl.m_bReaderActive = true;
      DrainEventFd(impl.m_wakeFd);
    }
  }
  char buffer[kReadBufferSize];
  memset(buffer, 0, sizeof(buffer));
  int err = ECANCELED;
  int count = -1;
  if (fd >= 0)
    count = ReceiveMessage(fd, impl.m_wakeFd, m_bDraining, buffer, &err);
  bool bGaveUp = false;
  {
    std::unique_lock<std::mutex> lock(impl.m_lock);
    if (fd >= 0) {
      impl.m_bReaderActive = false;
      impl.ReleaseLocked();
    }
    // A failed read marks only its own connection lost, not one that a
    // ConnectServer installed meanwhile. The end of a drain closes it.
    if (count <= 0 && impl.m_lGeneration == generation) {
      m_bConnected = false;
      if (m_bDraining) impl.CloseLocked(lock, m_bConnected, m_bDraining);
      bGaveUp = true;
    }
  }
  if (bGaveUp) NotifyLost();
  if (count > 0) {
    S_READ_DATA* pRead = S_READ_DATA::CopyOf(buffer, count);
    LogWrite("GetData,data: %s, len = %d ", LogDataText(buffer, count).c_str(),
             count);
    return pRead;
  }
  LogWrite("GetData failed! err = (%d) \n", err);
  return nullptr;
}
