/*
 * Reads a process's short name from /proc in a single read of at most 63 bytes, giving an empty
 * string when the process has already gone.
 */
#include "proc_name.h"

#include <fcntl.h>
#include <unistd.h>

namespace commmgr {

std::string ReadComm(pid_t pid) {
  std::string file = "/proc/" + std::to_string(pid) + "/comm";
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[64];
  ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) return "";
  std::string comm(buffer, static_cast<size_t>(got));
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace commmgr
