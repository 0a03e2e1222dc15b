// The daemon's own log: one line per call,
// "YYYY-MM-DD hh:mm:ss.mmm LEVEL message", or "<P>LEVEL message" with the
// journal's priority prefix when the sink is the journal, which stamps
// lines itself. The lines go to a sink the OS layer installs (on Linux a
// writer thread for stderr that never stalls the caller and drops and
// counts lines past a bounded backlog); until then they go to stderr at
// once.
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

// Where the lines go.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // One whole line, ending in '\n'. Any thread.
  virtual void Push(std::string line) = 0;
  // The journal stamps lines itself and takes a priority prefix.
  virtual bool journal() const { return false; }
  virtual void SetBacklogLimit(size_t bytes) { (void)bytes; }
  virtual void Flush(int timeoutMs) { (void)timeoutMs; }
};
// `sink` must live until the process ends; null: stderr at once again.
void SetLogSink(LogSink* sink);

// Most bytes of lines waiting for the sink (default 256 KiB).
void SetLogBacklogLimit(size_t bytes);

// MinGW's printf checks follow the C99 formats its ANSI stdio provides.
#ifdef __MINGW32__
#define CM_PRINTF_FORMAT gnu_printf
#else
#define CM_PRINTF_FORMAT printf
#endif
void Log(LogLevel level, const char* format, ...)
    __attribute__((format(CM_PRINTF_FORMAT, 2, 3)));

// Writes what is queued (for up to `timeoutMs`) and stops the writer; later
// lines start it again.
void FlushLog(int timeoutMs);

// The line as the sink gets it.
std::string FormatLogLine(LogLevel level, const std::string& message,
                          bool journal);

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
