#include "tty_port.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "wire.h"

namespace commmgr {
namespace {

bool SetRawMode(int fd, int32_t baud, PortOpenFailure* failure) {
  struct termios mode;
  if (tcgetattr(fd, &mode) != 0) {
    *failure = PortOpenFailure{PortOpenError::kNotATty, strerror(errno)};
    return false;
  }
  cfmakeraw(&mode);
  // 8N1 without flow control, whatever the port was left at.
  mode.c_cflag &= ~(CSTOPB | CRTSCTS);
  mode.c_cflag |= CLOCAL | CREAD;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  speed_t speed = static_cast<speed_t>(BaudToSpeed(baud));
  if (speed == 0 || cfsetispeed(&mode, speed) != 0 ||
      cfsetospeed(&mode, speed) != 0) {
    *failure = PortOpenFailure{PortOpenError::kUnsupportedBaud, ""};
    return false;
  }
  if (tcsetattr(fd, TCSANOW, &mode) != 0) {
    *failure =
        PortOpenFailure{PortOpenError::kCannotConfigure, strerror(errno)};
    return false;
  }
  return true;
}

}  // namespace

unsigned BaudToSpeed(int baud) {
  struct Rate {
    int baud;
    speed_t speed;
  };
  static const Rate kRates[] = {
      {1200, B1200},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},
      {460800, B460800},   {500000, B500000},   {576000, B576000},
      {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
      {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const Rate& rate : kRates)
    if (rate.baud == baud) return static_cast<unsigned>(rate.speed);
  return 0;
}

size_t TtyOutputPending(int fd) {
  int pending = 0;
  if (fd < 0 || ioctl(fd, TIOCOUTQ, &pending) != 0 || pending < 0) return 0;
  return static_cast<size_t>(pending);
}

void CloseTtyNow(int fd) {
  if (fd < 0) return;
  // Unsent output is dropped first: close() would otherwise wait for it to
  // drain, without limit on a port that stopped taking data.
  tcflush(fd, TCOFLUSH);
  close(fd);
}

std::unique_ptr<TtyPort> TtyPort::Open(const std::string& path,
                                       const LineSettings& settings,
                                       PortOpenFailure* failure) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EBUSY)
      *failure = PortOpenFailure{PortOpenError::kHeld, strerror(errno)};
    else
      *failure = PortOpenFailure{PortOpenError::kCannotOpen, strerror(errno)};
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    *failure =
        PortOpenFailure{error == EWOULDBLOCK ? PortOpenError::kHeld
                                             : PortOpenError::kCannotLock,
                        strerror(error)};
    return nullptr;
  }
  // Later opens by other programs fail with EBUSY (except for root).
  if (ioctl(fd, TIOCEXCL) != 0)
    LOG_WARN("TIOCEXCL on %s failed: %s", path.c_str(), strerror(errno));
  if (!SetRawMode(fd, settings.baud, failure)) {
    close(fd);
    return nullptr;
  }
  // Bytes that arrived before anyone owned the port are not the client's.
  tcflush(fd, TCIFLUSH);
  return std::unique_ptr<TtyPort>(new TtyPort(fd, path));
}

std::unique_ptr<TtyPort> TtyPort::Open(const std::string& path, int baud,
                                       std::string* failure,
                                       bool lookForHolders) {
  std::vector<TtyHolder> holders;
  if (lookForHolders) holders = FindTtyHolders(path);
  if (!holders.empty()) {
    *failure = FailedAnswer(path + " is held by another program (" +
                            DescribeHolders(holders) + ")");
    return nullptr;
  }
  PortOpenFailure why;
  std::unique_ptr<TtyPort> tty = Open(path, LineSettings{baud}, &why);
  if (tty) return tty;
  std::string text = PortOpenFailureText(path, baud, why);
  if (why.error == PortOpenError::kHeld && lookForHolders) {
    holders = FindTtyHolders(path);
    if (!holders.empty()) text += " (" + DescribeHolders(holders) + ")";
  }
  *failure = FailedAnswer(text);
  return nullptr;
}

TtyPort::~TtyPort() {
  *m_alive = false;
  // No reader loop uses the descriptor after this.
  if (m_readQueue) m_readQueue->Detach();
  m_watch.Reset();
  CloseTtyNow(m_fd);
}

void TtyPort::Start(Callbacks callbacks) {
  m_callbacks = std::make_shared<Callbacks>(std::move(callbacks));
  m_started = true;
  if (m_readers && m_loop) {
    std::weak_ptr<bool> alive = m_alive;
    EpollLoop* loop = m_loop;
    // On the reader loop: only a post, which runs after every answer the
    // loop has queued so far (an OPEN's answer comes before the data).
    m_readQueue = m_readers->Attach(m_fd, m_reading, [loop, alive, this] {
      loop->Post([alive, this] {
        std::shared_ptr<bool> still = alive.lock();
        if (still && *still) DeliverRead();
      });
    });
    if (!m_readQueue) m_readers = nullptr;  // no reader loop: read here
  }
  UpdateEvents();
}

void TtyPort::Stop() {
  m_started = false;
  if (m_readQueue) m_readQueue->Detach();
  m_readQueue.reset();
  m_read = TtyReadQueue::Taken();
  m_watch.Reset();
  m_callbacks.reset();
}

void TtyPort::ScheduleDelivery() {
  std::weak_ptr<bool> alive = m_alive;
  m_loop->Defer([alive, this] {
    std::shared_ptr<bool> still = alive.lock();
    if (still && *still) DeliverRead();
  });
}

void TtyPort::DeliverRead() {
  std::shared_ptr<bool> alive = m_alive;
  std::shared_ptr<Callbacks> callbacks = m_callbacks;
  if (!callbacks || !m_readQueue) return;
  m_readQueue->Take(&m_read);
  // Paused meanwhile: the rest waits here until reading is on again.
  while (!m_read.chunks.empty() && m_started && m_reading) {
    std::string chunk = std::move(m_read.chunks.front());
    m_read.chunks.pop_front();
    callbacks->data(chunk.data(), chunk.size());
    if (!*alive) return;
  }
  if (m_read.chunks.empty() && m_read.failed && m_started) {
    m_read.failed = false;
    m_started = false;
    callbacks->error(m_read.why);
  }
}

bool TtyPort::Configure(const LineSettings& settings,
                        PortOpenFailure* failure) {
  return SetRawMode(m_fd, settings.baud, failure);
}

int64_t TtyPort::Write(const char* data, size_t length, std::string* error) {
  for (;;) {
    ssize_t written = write(m_fd, data, length);
    if (written >= 0) return written;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!m_wantWrite) {
        m_wantWrite = true;
        UpdateEvents();
      }
      return 0;
    }
    *error = strerror(errno);
    return -1;
  }
}

void TtyPort::SetReading(bool on) {
  if (m_reading == on) return;
  m_reading = on;
  if (m_readQueue) {
    m_readQueue->SetWanted(on);
    // What was taken before the pause goes out first, after this call.
    if (on && (!m_read.chunks.empty() || m_read.failed)) ScheduleDelivery();
  }
  UpdateEvents();
}

void TtyPort::UpdateEvents() {
  // Paused with nothing to write, the tty is not watched at all: a hang-up
  // would otherwise be reported again and again until it is read.
  // Read on a reader loop, the loop watches for room to write only.
  const bool readHere = m_reading && !m_readers;
  const uint32_t wanted =
      !m_started ? 0u
                 : (readHere ? static_cast<uint32_t>(EPOLLIN) : 0u) |
                       (m_wantWrite ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  if (wanted == 0 || !m_loop) {
    m_watch.Reset();
    m_events = 0;
    return;
  }
  if (!m_watch) {
    m_watch = m_loop->Watch(m_fd, wanted,
                            [this](uint32_t events) { OnEvents(events); });
  } else if (wanted != m_events) {
    EpollLoop::SetEvents(m_watch, wanted);
  }
  m_events = wanted;
}

void TtyPort::OnEvents(uint32_t events) {
  // Both outlive the port when a callback destroys it.
  std::shared_ptr<bool> alive = m_alive;
  std::shared_ptr<Callbacks> callbacks = m_callbacks;
  if (!callbacks) return;
  // Read on a reader loop, a hang-up here wakes a waiting write, which
  // then finds out.
  const uint32_t room =
      m_readers ? static_cast<uint32_t>(EPOLLOUT | EPOLLHUP | EPOLLERR)
                : static_cast<uint32_t>(EPOLLOUT);
  if ((events & room) && m_wantWrite) {
    // A Write that takes nothing inside the callback sets it once more:
    // the watch then stays as it is.
    m_wantWrite = false;
    callbacks->writable();
    if (!*alive) return;
    if (!m_wantWrite) UpdateEvents();
  }
  if (!m_readers && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
    Read(events, *callbacks, alive);
}

void TtyPort::Read(uint32_t events, const Callbacks& callbacks,
                   const std::shared_ptr<bool>& alive) {
  // One buffer per thread: ports may be read on several loops.
  static thread_local char buffer[kMaxPayload];
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    if (!*alive || !m_started || !m_reading) return;
    ssize_t got = read(m_fd, buffer, sizeof buffer);
    if (got > 0) {
      callbacks.data(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Hung up with nothing left to read.
      if (events & (EPOLLHUP | EPOLLERR)) callbacks.error("hang-up");
      return;
    }
    if (got < 0 && errno == EINTR) continue;
    callbacks.error(got == 0 ? "end of file" : strerror(errno));
    return;
  }
}

std::unique_ptr<PortIo> TtyOpener::Open(const std::string& path,
                                        const LineSettings& settings,
                                        PortOpenFailure* failure) {
  std::unique_ptr<TtyPort> tty = TtyPort::Open(path, settings, failure);
  if (tty) {
    tty->SetLoop(&m_loop);
    tty->SetReaders(m_readers);
  }
  return tty;
}

}  // namespace commmgr
