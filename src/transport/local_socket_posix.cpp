// CLocalSocket's backend on Linux: an AF_UNIX SOCK_SEQPACKET client at
// "<runtime dir>/<pipe name>". A seqpacket socket keeps message boundaries,
// so one send is one message and one recv returns one whole message.
//
// A close shuts the socket down and signals the wake-up eventfd, which ends
// every poll/recv/send on it at once; a reader is woken (CancelRead, a failed
// write) through the eventfd alone, so the socket stays open for a farewell.
//
// Log texts: log readers match every fixed text this file writes to the
// log exactly, odd as some look; keep each as it is.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "log/clock.h"
#include "log/log_file.h"
#include "log/log_text.h"
#include "protocol/wire_words.h"
#include "transport/local_socket.h"
#include "transport/local_socket_core.h"

namespace {

constexpr int kBusyWaitMs = 2000;
constexpr int kAbortPollMs = 50;
constexpr int kWriteTimeoutMs = 5000;

bool WaitBusy(const std::atomic<bool>* pbAbort) {
  if (pbAbort == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyWaitMs));
    return true;
  }
  const int64_t llDeadline = MonotonicMs() + kBusyWaitMs;
  while (MonotonicMs() < llDeadline) {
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
// time-out, -1 when woken (errno ECANCELED) or on a poll error. It looks
// first without waiting: the thread's log lines are written only when it
// has to wait.
int PollWithWake(int fd, short events, int wakeFd, int timeoutMs) {
  pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  int lWaitMs = 0;
  for (;;) {
    int n = poll(fds, 2, lWaitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      if (lWaitMs == timeoutMs) return 0;
      LogFlush();
      lWaitMs = timeoutMs;
      continue;
    }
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

namespace {

bool CheckPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    LogConnectFailed();
    LogWrite("ConnectServer refused server: no credentials, err = %d", errno);
    return false;
  }
  if (cred.uid != geteuid() && cred.uid != 0) {
    LogConnectFailed();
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

// Sends one message; waits up to kWriteTimeoutMs while the socket's send
// buffer is full. Returns the count sent or -1 with errno set.
ssize_t SendMessage(int fd, const char* pData, int32_t lLength) {
  const int64_t llDeadline = MonotonicMs() + kWriteTimeoutMs;
  for (;;) {
    ssize_t sent = send(fd, pData, static_cast<size_t>(lLength),
                        MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const int64_t left = llDeadline - MonotonicMs();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    // A shutdown by ClosePipe ends this wait at once (POLLHUP).
    LogFlush();
    pollfd pfd = {fd, POLLOUT, 0};
    int n = poll(&pfd, 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) return -1;
  }
}

// Receives one whole message into pBuffer (LOCAL_SOCKET_READ_BUFFER_SIZE
// bytes). Returns its length (above LOCAL_SOCKET_READ_BUFFER_SIZE: the
// message was longer and is discarded), or -1 with *pErr set: ECANCELED
// when woken, EPIPE when the peer closed, ENOMSG for an empty message, EAGAIN
// when draining found nothing more queued. Draining (bDraining set, or set
// while waiting): only what is already queued is read, nothing is waited for.
//
// A queued message costs one recv: the wake-up is looked up in bWoken (set
// before the eventfd is signalled), and poll runs only when nothing is
// queued.
int ReceiveMessage(int fd, int wakeFd, const std::atomic<bool>& bDraining,
                   std::atomic<bool>& bWoken, char* pBuffer, int* pErr) {
  for (;;) {
    const bool bDrain = bDraining.load();
    if (bDrain && bWoken.exchange(false)) DrainEventFd(wakeFd);
    if (bWoken.load()) {
      if (!bDrain && bDraining.load()) continue;  // a write failed: read on
      *pErr = ECANCELED;
      return -1;
    }
    ssize_t n = recv(fd, pBuffer, LOCAL_SOCKET_READ_BUFFER_SIZE,
                     MSG_TRUNC | MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      // An empty message and the peer's close both read as 0 bytes.
      pollfd pfd = {fd, POLLIN, 0};
      const bool bHangUp = poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP);
      *pErr = bHangUp ? EPIPE : ENOMSG;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *pErr = errno;
      return -1;
    }
    if (bDrain) {
      *pErr = EAGAIN;
      return -1;
    }
    // Nothing queued: wait for a message or the wake-up.
    int revents = PollWithWake(fd, POLLIN, wakeFd, -1);
    if (revents < 0 && errno == ECANCELED) {
      // bWoken says why. A signal whose wake-up was already taken (by a
      // drain that ran between the flag and the signal) is stale.
      if (!bWoken.load()) DrainEventFd(wakeFd);
      continue;
    }
    if (revents < 0) {
      *pErr = errno;
      return -1;
    }
  }
}

class CPosixSocket : public CLocalSocketCore {
 public:
  CPosixSocket() : m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CPosixSocket() override {
    if (m_wakeFd >= 0) close(m_wakeFd);
    if (m_fd >= 0) close(m_fd);
  }

  bool SetTarget(const char* szPipeName) override {
    std::string path = std::string(GetRuntimeDir()) + "/" +
                       (szPipeName != nullptr ? szPipeName : "");
    m_addr = sockaddr_un{};
    m_addr.sun_family = AF_UNIX;
    if (szPipeName == nullptr || path.size() >= sizeof(m_addr.sun_path)) {
      LogConnectFailed();
      LogWrite("ConnectServer socket path too long or empty: %s", path.c_str());
      return false;
    }
    memcpy(m_addr.sun_path, path.c_str(), path.size() + 1);
    return true;
  }
  OpenAttempt OpenOnce() override { return ::OpenOnce(m_addr, &m_openedFd); }
  bool WaitBusy(const std::atomic<bool>* pbAbort) override {
    return ::WaitBusy(pbAbort);
  }
  bool CheckPeer() override { return ::CheckPeer(m_openedFd); }
  void DiscardOpened() override {
    close(m_openedFd);
    m_openedFd = -1;
  }
  bool InstallOpenedLocked() override {
    m_fd = m_openedFd;
    m_openedFd = -1;
    return true;
  }

  bool HasHandleLocked() const override { return m_fd >= 0; }
  void InterruptAllLocked() override {
    shutdown(m_fd, SHUT_RDWR);
    WakeReaderLocked();
  }
  void CloseHandleLocked() override {
    close(m_fd);
    m_fd = -1;
  }
  // The eventfd is signalled only while a reader is registered (m_bWoken
  // first), and a reader clears both when it starts, so a wake-up never hits
  // a later read.
  void WakeReaderLocked() override {
    if (!m_bReaderActive) return;
    m_bWoken = true;
    uint64_t one = 1;
    ssize_t ignored = write(m_wakeFd, &one, sizeof(one));
    (void)ignored;
  }

  void BeginSendLocked(const char*, int32_t, SLocalIo*) override {}
  void SendOne(const char* pData, int32_t lLength, SLocalIo* pIo) override {
    ssize_t sent = SendMessage(m_fd, pData, lLength);
    if (sent == lLength) {
      pIo->lCount = static_cast<int32_t>(sent);
      return;
    }
    // seqpacket sends all or nothing
    pIo->lError = sent >= 0 ? EMSGSIZE : errno;
  }
  void EndSendLocked() override {}

  void BeginReceiveLocked(char*, bool, SLocalIo*) override {
    m_bReaderActive = true;
    if (m_bWoken.exchange(false)) DrainEventFd(m_wakeFd);
  }
  void ReceiveOne(char* pBuffer, const std::atomic<bool>& bDraining,
                  SLocalIo* pIo) override {
    int err = 0;
    pIo->lCount =
        ReceiveMessage(m_fd, m_wakeFd, bDraining, m_bWoken, pBuffer, &err);
    if (pIo->lCount > LOCAL_SOCKET_READ_BUFFER_SIZE) {
      // A seqpacket socket drops the rest of a message too long for the
      // buffer: the next receive gets the next message.
      pIo->lOversize = pIo->lCount;
      pIo->lCount = -1;
      pIo->lError = EMSGSIZE;
    } else if (pIo->lCount < 0) {
      pIo->lError = err;
    }
  }
  void EndReceiveLocked() override { m_bReaderActive = false; }

  int32_t InvalidArgumentError() const override { return EINVAL; }
  int32_t NoHandleError() const override { return EBADF; }
  int32_t CancelledError() const override { return ECANCELED; }

 private:
  int m_fd = -1;
  int m_openedFd = -1;
  const int m_wakeFd;
  sockaddr_un m_addr{};
  bool m_bReaderActive = false;
  // The eventfd was signalled and not yet drained; read by the reader
  // outside m_lock, so it sees a wake-up without a system call.
  std::atomic<bool> m_bWoken{false};
};

}  // namespace

std::unique_ptr<CLocalSocketCore> MakeLocalSocketCore() {
  return std::unique_ptr<CLocalSocketCore>(new CPosixSocket);
}
