// The daemon's own log on stderr: one line per call,
// "YYYY-MM-DD hh:mm:ss.mmm LEVEL message", or "<P>LEVEL message" with the
// journal's priority prefix when stderr is the journal (JOURNAL_STREAM),
// which stamps lines itself. Lines are queued and written by a writer
// thread, so a stderr nobody reads never stalls the caller: past a bounded
// backlog lines are dropped and counted ("N log lines lost").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace commmgr {

enum class LogLevel { kError, kWarn, kInfo, kDebug };

// Lines above this level are dropped (kInfo by default, kDebug with
// --verbose).
void SetLogLevel(LogLevel level);
bool LogEnabled(LogLevel level);

// Most bytes of lines waiting for stderr (default 256 KiB).
void SetLogBacklogLimit(size_t bytes);

void Log(LogLevel level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes what is queued (for up to `timeoutMs`) and stops the writer; later
// lines start it again.
void FlushLog(int timeoutMs);

// Control characters (a newline in a process name) as '?': one line stays
// one line.
std::string Printable(const std::string& text);

// Repeated events of one kind from one source: the first `burst` in each
// window are logged, the rest counted; the count is reported with the next
// line let through ("N similar lines suppressed").
class RepeatLimiter {
 public:
  RepeatLimiter(int32_t burst, int64_t windowMs)
      : m_burst(burst), m_window(windowMs) {}
  // True when a line may be logged now; `suppressed` is then the number of
  // lines of this source and kind held back since the last one.
  bool Allow(const std::string& source, int32_t kind, int64_t nowMs,
             uint64_t* suppressed);

 private:
  struct Entry {
    int64_t windowStart = 0;
    int32_t inWindow = 0;
    uint64_t suppressed = 0;
  };
  void Prune(int64_t nowMs);

  int32_t m_burst;
  int64_t m_window;
  std::map<std::pair<std::string, int32_t>, Entry> m_entries;
};

}  // namespace commmgr

#define CM_LOG(level, ...)                                     \
  do {                                                         \
    if (::commmgr::LogEnabled(::commmgr::LogLevel::level))     \
      ::commmgr::Log(::commmgr::LogLevel::level, __VA_ARGS__); \
  } while (0)
#define LOG_ERROR(...) CM_LOG(kError, __VA_ARGS__)
#define LOG_WARN(...) CM_LOG(kWarn, __VA_ARGS__)
#define LOG_INFO(...) CM_LOG(kInfo, __VA_ARGS__)
#define LOG_DEBUG(...) CM_LOG(kDebug, __VA_ARGS__)
