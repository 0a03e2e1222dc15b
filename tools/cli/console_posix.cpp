#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "console.h"

namespace qerncli {

std::string DefaultLogDir(std::string* error) {
  const char* tmp = getenv("TMPDIR");
  std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
  std::string dir = base + "/qernsmgr-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + dir + ": " + strerror(errno);
    return "";
  }
  // The directory lies in a shared place: it must be ours, a real directory
  // and closed to others, or someone else could plant or read our log.
  struct stat info;
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != getuid() || (info.st_mode & 0022) != 0) {
    *error = dir + " is not a private directory of this user (use --log-dir)";
    return "";
  }
  return dir;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

int ReadStdin(char* buffer, int size, int timeoutMs) {
  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  int ready = poll(&input, 1, timeoutMs);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
  if (ready < 0) return -1;
  ssize_t n = read(STDIN_FILENO, buffer, static_cast<size_t>(size));
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  return n > 0 ? static_cast<int>(n) : -1;
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace qerncli
