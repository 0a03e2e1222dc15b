/*
 * Reads the diagnostic log back for tests. A LogReader opens the log in its own temporary
 * directory; NewLines then rereads the whole file on each call and returns only the lines past the
 * count kept from the call before, with SplitLogLine cutting off the stamps.
 */
#include "log_test_util.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "log/log_file.h"

namespace qern_test {

std::string ReadBytes(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  std::ostringstream out;
  // A missing file gives the same empty string as an empty one.
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const std::string& strPath, const std::string& strBytes) {
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
}

bool SplitLogLine(const std::string& strLine, std::string* pStamp,
                  std::string* pRest) {
  // "[2011-03-04 05:06:07:089] " is 26 characters.
  static const char kShape[] = "[dddd-dd-dd dd:dd:dd:ddd] ";
  const size_t nShape = sizeof kShape - 1;
  if (strLine.size() < nShape) return false;
  for (size_t i = 0; i < nShape; ++i) {
    const char c = strLine[i];
    // Only the shape is checked, so month 99 passes.
    const bool bOk = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
    if (!bOk) return false;
  }
  // Leaves out the opening bracket, the closing one and the space: 26 - 3 = 23 characters.
  if (pStamp != nullptr) *pStamp = strLine.substr(1, nShape - 3);
  if (pRest != nullptr) *pRest = strLine.substr(nShape);
  return true;
}

LogReader::LogReader() {
  if (!InitLogFile(m_dir.Path().c_str())) {
    throw std::runtime_error("cannot open the log in " + m_dir.Path());
  }
  m_strLogPath = GetLogFile().GetLogPath();
}

std::vector<std::string> LogReader::NewLines() {
  const std::vector<std::string> all = ReadLines(m_strLogPath);
  std::vector<std::string> fresh;
  // With 3 lines seen and 5 in the file, indexes 3 and 4 are returned.
  for (size_t i = m_nSeen; i < all.size(); ++i) {
    std::string rest;
    // A message ending in a line end leaves an empty line of its own.
    fresh.push_back(SplitLogLine(all[i], nullptr, &rest) ? rest : all[i]);
  }
  m_nSeen = all.size();
  return fresh;
}

}  // namespace qern_test
