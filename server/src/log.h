// The daemon's own log: one line per call on stderr,
// "YYYY-MM-DD hh:mm:ss.mmm LEVEL message".
#pragma once

namespace commmgr {

enum class LogLevel { kError, kWarn, kInfo, kDebug };

// Lines above this level are dropped (kInfo by default, kDebug with
// --verbose).
void SetLogLevel(LogLevel level);
bool LogEnabled(LogLevel level);

void Log(LogLevel level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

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
