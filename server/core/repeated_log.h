// Log lines a client can cause at will (connects, refused requests, ...):
// a few per client process and kind in each window, the rest counted and
// reported with the next line let through.
#pragma once

#include <cstdint>
#include <string>

#include "log.h"

namespace commmgr {

enum class LogKind : int32_t {
  kConnect,
  kDisconnect,
  kRefused,
  kOpenRefused,
  kWriteQueueFull,
  kGoodbye,
  kPortOpenClose,
  kCutSlow,
};

class RepeatedLog {
 public:
  explicit RepeatedLog(int64_t windowMs) : m_repeats(5, windowMs) {}
  // `source`: the client process ("" only for lines nobody can repeat).
  void Line(LogLevel level, const std::string& source, LogKind kind,
            const std::string& line);

 private:
  RepeatLimiter m_repeats;
};

}  // namespace commmgr
