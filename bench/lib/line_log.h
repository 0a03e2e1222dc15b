// The plain reader's log: what a straightforward logger does per line (a
// local time stamp, the text, one write and a flush), so that the plain
// reader pays for the same log lines as the library.
#pragma once

#include <cstdio>
#include <string>

namespace qern_bench {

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
