/*
 * Writes time-stamped lines of a given length, and measures log files so that the same load can be
 * written again. MeasureLogGrowth yields the bytes and lines added, ShapeOf reduces them to lines
 * per frame and a mean length, and WriteLine accepts such a length.
 */
#include "line_log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <vector>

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
  // One byte is kept for the line end: for 100 bytes, the 31-byte stamp gets 68 bytes of filler,
  // its last copy cut to fit. Below 32 bytes the line is still the whole stamp and its end.
  while (m_strLine.size() + 1 < lBytes) {
    m_strLine.append(
        kFiller, std::min(sizeof kFiller - 1, lBytes - 1 - m_strLine.size()));
  }
  m_strLine += '\n';
  std::fwrite(m_strLine.data(), 1, m_strLine.size(), m_pFile);
  std::fflush(m_pFile);
}

LogSize MeasureLog(const std::string& path, int64_t llFrom) {
  LogSize size;
  std::ifstream in(path, std::ios::binary);
  if (!in) return size;
  in.seekg(llFrom);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and fails the stream, but its bytes still count.
    const std::streamsize lGot = in.gcount();
    size.llBytes += lGot;
    for (std::streamsize i = 0; i < lGot; ++i) {
      if (buffer[static_cast<size_t>(i)] == '\n') ++size.llLines;
    }
  }
  return size;
}

LogSize MeasureLogGrowth(const std::string& path, int64_t llFrom) {
  const LogSize now = MeasureLog(path);
  if (now.llBytes >= llFrom) return MeasureLog(path, llFrom);
  // A log now shorter than llFrom was started afresh: with llFrom 900, an old file of 1000 bytes
  // and a new one of 200, the growth is 100 + 200.
  const LogSize before = MeasureLog(path + ".1", llFrom);
  return {before.llBytes + now.llBytes, before.llLines + now.llLines};
}

LogShape ShapeOf(const LogSize& log, int64_t llFrames) {
  LogShape shape;
  if (llFrames > 0 && log.llLines > 0) {
    // 2000 lines and 200000 bytes over 1000 frames give 2 lines of 100 bytes.
    shape.lLinesPerFrame = static_cast<int32_t>(
        std::lround(static_cast<double>(log.llLines) / llFrames));
    shape.lLineBytes = static_cast<size_t>(log.llBytes / log.llLines);
  }
  return shape;
}

}  // namespace qern_bench
