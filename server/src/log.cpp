/*
 * Formats each line in buffers on the caller's stack and writes it to stderr under a mutex. The
 * level is checked by the CM_LOG macro before its arguments are evaluated, not by Log() itself.
 */
#include "log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace commmgr {
namespace {

// Atomic, so the level check needs no lock.
std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};
std::mutex g_mutex;

// The words are padded to five characters to keep messages aligned.
const char* LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARN ";
    case LogLevel::kInfo:
      return "INFO ";
    case LogLevel::kDebug:
      return "DEBUG";
  }
  return "?    ";
}

}  // namespace

void SetLogLevel(LogLevel level) { g_level = static_cast<int>(level); }

bool LogEnabled(LogLevel level) {
  return static_cast<int>(level) <= g_level.load();
}

void Log(LogLevel level, const char* format, ...) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  char text[2048];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 2047 characters; with stamp, level and newline that makes at most
  // 2078, which fits `line`.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);

  char line[2200];
  int length =
      snprintf(line, sizeof line, "%s.%03ld %s %s\n", stamp,
               static_cast<long>(now.tv_usec / 1000), LevelWord(level), text);
  if (length < 0) return;
  // snprintf returns the length it wanted, which may exceed what the buffer holds.
  if (length >= static_cast<int>(sizeof line)) length = sizeof line - 1;
  // One write per line, so lines of concurrent writers never interleave.
  std::lock_guard<std::mutex> hold(g_mutex);
  ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(length));
  (void)ignored;
}

}  // namespace commmgr
