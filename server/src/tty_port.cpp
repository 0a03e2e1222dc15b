/*
 * Opens a serial tty for exclusive raw use and finds out which other processes have one open.
 * TtyPort::Open runs in a fixed order: look for holders, open, lock, claim, set raw mode. A
 * failure after the open closes the descriptor again, and each failure leaves its reason in
 * `failure`. Holders are recognised by device number through /proc, so a tty opened under another
 * name, such as a symlink, still matches. The descriptor belongs to the TtyPort until TakeFd gives
 * it up.
 */
#include "tty_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "proc_name.h"
#include "wire.h"

namespace commmgr {
namespace {

// Picks the process and descriptor entries out of a /proc listing: "." and "..", "self" and the
// empty string are all refused.
bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// False also covers a process that has ended or whose descriptors we may not list, so it is no
// proof that the tty is free.
bool ProcessHasDevice(const std::string& fdDir, dev_t device) {
  DIR* dir = opendir(fdDir.c_str());
  if (!dir) return false;
  bool found = false;
  while (struct dirent* entry = readdir(dir)) {
    if (!IsNumber(entry->d_name)) continue;
    struct stat info;
    std::string link = fdDir + "/" + entry->d_name;
    // stat() follows the link to the open file itself. The S_ISCHR test comes first because a
    // block device could carry the same number.
    if (stat(link.c_str(), &info) == 0 && S_ISCHR(info.st_mode) &&
        info.st_rdev == device) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Used once open or lock has failed, so a holder that appeared after the first search can be
// named. When none is found the text simply lacks the part in brackets.
std::string HeldText(const std::string& path, bool lookForHolders) {
  std::vector<TtyHolder> holders;
  if (lookForHolders) holders = FindTtyHolders(path);
  std::string why = path + " is held by another program";
  if (!holders.empty()) why += " (" + DescribeHolders(holders) + ")";
  return FailedAnswer(why);
}

bool SetRawMode(int fd, int baud, std::string* failure,
                const std::string& path) {
  struct termios mode;
  if (tcgetattr(fd, &mode) != 0) {
    *failure = FailedAnswer(path + " is not a tty: " + strerror(errno));
    return false;
  }
  // This gives 8 data bits without parity but leaves stop bits and RTS/CTS as they were, hence the
  // next step.
  cfmakeraw(&mode);
  // 8N1 without flow control, whatever the port was left at.
  mode.c_cflag &= ~(CSTOPB | CRTSCTS);
  // CLOCAL ignores the modem lines, so a missing carrier does not count as a hangup.
  mode.c_cflag |= CLOCAL | CREAD;
  // With VMIN 1 a non-blocking read without data fails with EAGAIN; with VMIN 0 it would return 0,
  // which looks like end of file.
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  speed_t speed = static_cast<speed_t>(BaudToSpeed(baud));
  // Speed 0 must stop here: termios reads it as B0, which means hang up.
  if (speed == 0 || cfsetispeed(&mode, speed) != 0 ||
      cfsetospeed(&mode, speed) != 0) {
    *failure = FailedAnswer("unsupported baud rate " + std::to_string(baud));
    return false;
  }
  if (tcsetattr(fd, TCSANOW, &mode) != 0) {
    *failure =
        FailedAnswer("cannot set raw mode on " + path + ": " + strerror(errno));
    return false;
  }
  // Bytes that arrived before anyone owned the port are not the client's.
  tcflush(fd, TCIFLUSH);
  return true;
}

}  // namespace

// An empty result also stands for a path that is missing or no character device. The search walks
// the descriptors of every process it may inspect, so it costs far more than StillHolds.
std::vector<TtyHolder> FindTtyHolders(const std::string& path) {
  std::vector<TtyHolder> holders;
  struct stat target;
  if (stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode))
    return holders;
  DIR* proc = opendir("/proc");
  if (!proc) return holders;
  const pid_t self = getpid();
  while (struct dirent* entry = readdir(proc)) {
    if (!IsNumber(entry->d_name)) continue;
    pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    // Our own descriptor on the tty must not count as a foreign holder.
    if (pid == self) continue;
    if (ProcessHasDevice(std::string("/proc/") + entry->d_name + "/fd",
                         target.st_rdev))
      holders.push_back(TtyHolder{pid, ReadComm(pid)});
  }
  closedir(proc);
  return holders;
}

// The path is looked up afresh, so the answer concerns the device behind it now; once the path is
// gone it is false.
bool StillHolds(pid_t pid, const std::string& path) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode))
    return false;
  return ProcessHasDevice("/proc/" + std::to_string(pid) + "/fd",
                          target.st_rdev);
}

std::string DescribeHolders(const std::vector<TtyHolder>& holders) {
  if (holders.empty()) return "";
  std::string text = "pid " + std::to_string(holders[0].pid);
  if (!holders[0].comm.empty()) text += " " + holders[0].comm;
  if (holders.size() > 1) text += ", ...";
  return text;
}

// Only exact rates match: 115200 gives B115200, 115201 gives 0. The table is needed because the B
// constants are codes and need not equal the rate.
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

// After TakeFd the descriptor is -1 and CloseTtyNow returns at once, so nothing is closed twice.
TtyPort::~TtyPort() { CloseTtyNow(m_fd); }

int TtyPort::TakeFd() {
  int fd = m_fd;
  m_fd = -1;
  return fd;
}

// A failing ioctl also gives 0, so a vanished device looks the same as a drained one.
size_t TtyOutputPending(int fd) {
  int pending = 0;
  if (ioctl(fd, TIOCOUTQ, &pending) != 0 || pending < 0) return 0;
  return static_cast<size_t>(pending);
}

void CloseTtyNow(int fd) {
  if (fd < 0) return;
  // Unsent output is dropped first: close() would otherwise wait for it to
  // drain, without limit on a port that stopped taking data.
  tcflush(fd, TCOFLUSH);
  close(fd);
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
  // O_NOCTTY keeps the tty from becoming our controlling terminal, and O_NONBLOCK keeps the open
  // from waiting for a carrier.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EBUSY)
      *failure = HeldText(path, lookForHolders);
    else
      *failure = FailedAnswer("cannot open " + path + ": " + strerror(errno));
    return nullptr;
  }
  // flock is advisory and stops only programs that lock too; TIOCEXCL below covers later opens by
  // the rest.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close() may overwrite errno.
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK)
      *failure = HeldText(path, lookForHolders);
    else
      *failure = FailedAnswer("cannot lock " + path + ": " + strerror(error));
    return nullptr;
  }
  // Later opens by other programs fail with EBUSY (except for root).
  if (ioctl(fd, TIOCEXCL) != 0)
    LOG_WARN("TIOCEXCL on %s failed: %s", path.c_str(), strerror(errno));
  if (!SetRawMode(fd, baud, failure, path)) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<TtyPort>(new TtyPort(fd, path));
}

}  // namespace commmgr
