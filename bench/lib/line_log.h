// The plain reader's log: what a straightforward logger does per line (a
// local time stamp, the text, one write and a flush), so that the plain
// reader pays for the same log lines as the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qern_bench {

// The log lines a reader writes per frame.
struct LogShape {
  int32_t lLinesPerFrame = 0;
  size_t lLineBytes = 0;  // each, with its line end
};

struct LogSize {
  int64_t llBytes = 0;
  int64_t llLines = 0;
};

// Bytes and lines of a file from byte `llFrom` on.
LogSize MeasureLog(const std::string& path, int64_t llFrom = 0);

// Bytes and lines a log has had written since it was `llFrom` bytes long,
// also when it was started afresh once meanwhile (the earlier file kept as
// path + ".1"): the library bounds its log's size.
LogSize MeasureLogGrowth(const std::string& path, int64_t llFrom);

// The lines per frame (rounded) and their mean length, of `log` written
// for llFrames frames.
LogShape ShapeOf(const LogSize& log, int64_t llFrames);

class LineLog {
 public:
  // Truncates or creates the file; IsOpen() tells whether that worked.
  explicit LineLog(const std::string& path);
  ~LineLog();
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  bool IsOpen() const { return m_pFile != nullptr; }
  // One line of lBytes bytes in all ("[time stamp] INFO:" + text + "\n"),
  // written and flushed.
  void WriteLine(size_t lBytes);

 private:
  std::FILE* m_pFile;
  std::string m_strLine;
};

}  // namespace qern_bench
