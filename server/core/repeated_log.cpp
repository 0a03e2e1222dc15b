/*
 * Writes a log line when the limiter allows it, adding how many similar ones were held back
 * before.
 */
#include "repeated_log.h"

#include "loop.h"

namespace commmgr {

void RepeatedLog::Line(LogLevel level, const std::string& source, LogKind kind,
                       const std::string& line) {
  // Tested first, so lines of a disabled level don't use up the source's allowance.
  if (!LogEnabled(level)) return;
  uint64_t suppressed = 0;
  if (!m_repeats.Allow(source, static_cast<int32_t>(kind), NowMs(),
                       &suppressed))
    return;
  if (suppressed == 0)
    Log(level, "%s", line.c_str());
  else
    Log(level, "%s (%llu similar lines suppressed)", line.c_str(),
        static_cast<unsigned long long>(suppressed));
}

}  // namespace commmgr
