/*
 * Turns a printf-style call into one finished line and hands it to the current sink. Log formats
 * the text, Printable replaces control characters, and FormatLogLine adds the prefix the sink asks
 * for through journal(). The level, the sink and the backlog limit are shared by the whole
 * process. RepeatLimiter stands apart: its callers ask it first whether a repeated event may be
 * logged.
 */
#include "log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace commmgr {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};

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

// The journal's syslog priorities: err, warning, info, debug.
int JournalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return 3;
    case LogLevel::kWarn:
      return 4;
    case LogLevel::kInfo:
      return 6;
    case LogLevel::kDebug:
      return 7;
  }
  return 6;
}

// Until the OS layer installs its own: each line straight to stderr.
class DirectSink : public LogSink {
 public:
  void Push(std::string line) override {
    // Push may come from several threads, so the lock keeps each line and its flush together.
    std::lock_guard<std::mutex> hold(m_lock);
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
  }

 private:
  std::mutex m_lock;
};

DirectSink g_directSink;
std::atomic<LogSink*> g_sink{&g_directSink};
size_t g_backlogLimit = 256 * 1024;

}  // namespace

void SetLogSink(LogSink* sink) {
  // The limit is handed over before the sink is put to use, so a value set earlier also holds for
  // a sink installed later.
  if (sink) sink->SetBacklogLimit(g_backlogLimit);
  g_sink = sink ? sink : &g_directSink;
}

void SetLogLevel(LogLevel level) { g_level = static_cast<int>(level); }

// Levels count up from kError (0) to kDebug (3), so a line passes when its number is not above the
// one set.
bool LogEnabled(LogLevel level) {
  return static_cast<int>(level) <= g_level.load();
}

void SetLogBacklogLimit(size_t bytes) {
  g_backlogLimit = bytes;
  g_sink.load()->SetBacklogLimit(bytes);
}

void FlushLog(int timeoutMs) { g_sink.load()->Flush(timeoutMs); }

std::string Printable(const std::string& text) {
  std::string shown = text;
  // Bytes from 0x80 up stay as they are, which keeps UTF-8 text whole.
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return shown;
}

std::string FormatLogLine(LogLevel level, const std::string& message,
                          bool journal) {
  char prefix[64];
  if (journal) {
    snprintf(prefix, sizeof prefix, "<%d>%s ", JournalPriority(level),
             LevelWord(level));
  } else {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int millis =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                             now.time_since_epoch())
                             .count() %
                         1000);
    // std::localtime shares one result between callers.
    static std::mutex localTimeLock;
    // Stays empty when the local time cannot be worked out; the line then starts with the
    // milliseconds.
    char stamp[32] = "";
    {
      std::lock_guard<std::mutex> hold(localTimeLock);
      if (const std::tm* local = std::localtime(&seconds))
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
    }
    snprintf(prefix, sizeof prefix, "%s.%03d %s ", stamp, millis,
             LevelWord(level));
  }
  return std::string(prefix) + message + "\n";
}

void Log(LogLevel level, const char* format, ...) {
  // Longer messages are cut to 2047 bytes by vsnprintf. The level is not tested here but in the
  // CM_LOG macro.
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogSink* sink = g_sink.load();
  sink->Push(FormatLogLine(level, Printable(text), sink->journal()));
}

bool RepeatLimiter::Allow(const std::string& source, int32_t kind,
                          int64_t nowMs, uint64_t* suppressed) {
  // Pruning comes before the lookup, since it may erase entries and would leave the reference
  // below dangling.
  Prune(nowMs);
  Entry& entry = m_entries[{source, kind}];
  // A new window keeps the suppressed count. With a burst of 2 and a window of 1000, calls at 0,
  // 10, 20 and 30 give true, true, false, false; the call at 1000 gives true and reports 2.
  if (entry.inWindow == 0 || nowMs - entry.windowStart >= m_window) {
    entry.windowStart = nowMs;
    entry.inWindow = 0;
  }
  if (entry.inWindow >= m_burst) {
    ++entry.suppressed;
    return false;
  }
  ++entry.inWindow;
  *suppressed = entry.suppressed;
  entry.suppressed = 0;
  return true;
}

void RepeatLimiter::Prune(int64_t nowMs) {
  // Bounded: sources quiet for two windows are forgotten (their count of
  // suppressed lines with them), and a flood of new sources is cut short.
  if (m_entries.size() < 4096) return;
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    if (nowMs - it->second.windowStart >= 2 * m_window)
      it = m_entries.erase(it);
    else
      ++it;
  }
  if (m_entries.size() >= 4096) m_entries.clear();
}

}  // namespace commmgr
