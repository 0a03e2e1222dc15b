// A serial tty opened for one client: raw mode, exclusive, non-blocking.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace commmgr {

// A process that has a tty open.
struct TtyHolder {
  pid_t pid = 0;
  std::string comm;  // its command name, "" when unreadable
};

// Every other process that has the character device behind `path` open,
// found through /proc/*/fd (only the processes we may inspect).
std::vector<TtyHolder> FindTtyHolders(const std::string& path);

// Whether process `pid` still has the character device behind `path` open
// (a look through its descriptors only).
bool StillHolds(pid_t pid, const std::string& path);

// "pid 1234 minicom" for the first holder, plus ", ..." for further ones.
std::string DescribeHolders(const std::vector<TtyHolder>& holders);

// The termios speed for a baud rate in bits per second, 0 when unsupported.
unsigned BaudToSpeed(int baud);

// Bytes written to the tty that the driver has not sent yet.
size_t TtyOutputPending(int fd);

// Drops unsent output and closes, so the close never waits on the device.
void CloseTtyNow(int fd);

class TtyPort {
 public:
  ~TtyPort();
  TtyPort(const TtyPort&) = delete;
  TtyPort& operator=(const TtyPort&) = delete;

  // Opens `path` with O_NOCTTY|O_NONBLOCK, takes TIOCEXCL and an exclusive
  // flock, sets raw mode at `baud`. On failure returns null and puts the
  // reason into `failure` in the form of an answer text ("FAILED: ...").
  // Without `lookForHolders` no other holder is looked for before the
  // open and none is named in the failure: the caller knows them.
  static std::unique_ptr<TtyPort> Open(const std::string& path, int baud,
                                       std::string* failure,
                                       bool lookForHolders = true);

  int fd() const { return m_fd; }
  // Gives up the descriptor (the caller closes it with CloseTtyNow).
  int TakeFd();
  const std::string& path() const { return m_path; }

 private:
  TtyPort(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}

  int m_fd;
  std::string m_path;
};

}  // namespace commmgr
