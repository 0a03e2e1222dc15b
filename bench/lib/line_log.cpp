#include "line_log.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "log/log_os.h"

namespace qern_bench {

namespace {
constexpr char kFiller[] = "plain reader: port data frame received ";
}

LineLog::LineLog(const std::string& path)
    : m_pFile(std::fopen(path.c_str(), "w")) {}

LineLog::~LineLog() {
  if (m_pFile != nullptr) std::fclose(m_pFile);
}

void LineLog::WriteLine(size_t lBytes) {
  using namespace std::chrono;
  const int64_t llMs =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch())
          .count();
  std::tm local{};
  qern_log_os::ToLocalTime(llMs / 1000, &local);
  const std::tm* pLocal = &local;
  char szStamp[64];
  std::snprintf(
      szStamp, sizeof szStamp,
      "[%04d-%02d-%02d %02d:%02d:%02d:%03d] INFO:", pLocal->tm_year + 1900,
      pLocal->tm_mon + 1, pLocal->tm_mday, pLocal->tm_hour, pLocal->tm_min,
      pLocal->tm_sec, static_cast<int>(llMs % 1000));
  m_strLine.assign(szStamp);
  while (m_strLine.size() + 1 < lBytes) {
    m_strLine.append(
        kFiller, std::min(sizeof kFiller - 1, lBytes - 1 - m_strLine.size()));
  }
  m_strLine += '\n';
  std::fwrite(m_strLine.data(), 1, m_strLine.size(), m_pFile);
  std::fflush(m_pFile);
}

}  // namespace qern_bench
