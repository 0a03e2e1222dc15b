// Helpers for tests that read the diagnostic log back: private temporary
// directories and the lines of a log file.
#pragma once

#include <string>
#include <vector>

namespace qern_test {

// A new, empty directory of its own, removed with everything in it when the
// object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Without a trailing separator.
  const std::string& Path() const { return m_strPath; }
  // Path() + separator + name.
  std::string File(const std::string& strName) const;

 private:
  std::string m_strPath;
};

// The lines of a text file, without their line ends; empty when missing.
std::vector<std::string> ReadLines(const std::string& strPath);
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
