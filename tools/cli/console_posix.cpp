#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "console.h"

namespace qerncli {

std::string DefaultLogDir(std::string* error) {
  // $XDG_STATE_HOME (absolute only), else ~/.local/state.
  const char* state = getenv("XDG_STATE_HOME");
  std::string base;
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      struct passwd* user = getpwuid(getuid());
      home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home == nullptr) {
      *error = "no home directory for the log (use --log-dir)";
      return "";
    }
    base = std::string(home) + "/.local/state";
  }
  const std::string dir = base + "/qernsmgr";
  // Each missing directory of the path is made private to the user.
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error =
          "cannot create " + part + ": " + strerror(errno) + " (use --log-dir)";
      return "";
    }
    if (at == std::string::npos) break;
  }
  // Our log goes there: the directory must be ours, a real directory and
  // closed to others' writes, or someone else could plant or replace it.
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

bool OutputClosed() {
  // Without requested events poll still reports an error or hang-up: the
  // pipe's reader has gone (or the terminal hung up).
  struct pollfd output = {STDOUT_FILENO, 0, 0};
  return poll(&output, 1, 0) == 1 &&
         (output.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

static_assert(sizeof(termios) <= 256, "saved terminal settings");

RawInput::RawInput() {
  termios settings;
  if (!StdinIsTerminal() || tcgetattr(STDIN_FILENO, &settings) != 0) return;
  std::memcpy(m_saved, &settings, sizeof(settings));
  // Input raw: bytes as typed, no echo, no signal keys, no CR/LF mapping.
  // Output keeps its processing, so that a line feed starts a new line.
  settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                        ICRNL | IXON | IXOFF);
  settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag &= ~(CSIZE | PARENB);
  settings.c_cflag |= CS8;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  m_bActive = tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0;
}

RawInput::~RawInput() {
  if (!m_bActive) return;
  termios settings;
  std::memcpy(&settings, m_saved, sizeof(settings));
  tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

}  // namespace qerncli
