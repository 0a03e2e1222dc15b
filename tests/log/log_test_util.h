// Helpers for tests that read the diagnostic log back: raw file bytes and
// log lines split from their time stamps. Temporary directories and reading
// lines come from the shared test helpers.
#pragma once

#include <string>
#include <vector>

#include "test_util.h"

namespace qern_test {

// The whole file as bytes.
std::string ReadBytes(const std::string& strPath);
void WriteBytes(const std::string& strPath, const std::string& strBytes);

// Splits "[YYYY-MM-DD hh:mm:ss:mmm] rest" into the time stamp and the rest.
// False when the line does not start with a well-formed time stamp.
bool SplitLogLine(const std::string& strLine, std::string* pStamp,
                  std::string* pRest);

// Points the process-wide log at a private directory and hands out the
// lines written since the last call, each without its time stamp.
class LogReader {
 public:
  LogReader();
  const std::string& LogPath() const { return m_strLogPath; }
  const std::string& Dir() const { return m_dir.Path(); }
  std::vector<std::string> NewLines();

 private:
  TempDir m_dir;
  std::string m_strLogPath;
  size_t m_nSeen = 0;
};

}  // namespace qern_test
