#include "log/log_file.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "log/log_os.h"

namespace {

constexpr size_t kMessageBufferSize = 10240;
constexpr size_t kTimestampBufferSize = 256;
constexpr size_t kPathBufferSize = 260;
constexpr long kMaxKeptLogSize = 102400;
constexpr const char kLogFileName[] = "QERNSMgr.log";

const char* LevelWord(int32_t lLevel) {
  switch (lLevel) {
    case LOG_LEVEL_INFO:
      return "INFO:";
    case LOG_LEVEL_ERROR:
      return "ERRO:";
    case LOG_LEVEL_FATAL:
      return "FATAL:";
    default:
      return "";
  }
}

// "YYYY-MM-DD hh:mm:ss:mmm" in local time, from one clock reading.
std::string FormatTimestamp() {
  using namespace std::chrono;
  const int64_t llMs =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch())
          .count();
  int64_t llSeconds = llMs / 1000;
  int32_t lMillis = static_cast<int32_t>(llMs % 1000);
  if (lMillis < 0) {  // a clock before 1970: keep 0..999
    lMillis += 1000;
    --llSeconds;
  }
  std::tm tmLocal{};
  qern_log_os::ToLocalTime(llSeconds, &tmLocal);
  char szStamp[kTimestampBufferSize] = {};
  std::snprintf(szStamp, sizeof szStamp, "%04d-%02d-%02d %02d:%02d:%02d:%03d",
                tmLocal.tm_year + 1900, tmLocal.tm_mon + 1, tmLocal.tm_mday,
                tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec,
                static_cast<int>(lMillis));
  return szStamp;
}

}  // namespace

CLogFile::CLogFile() : m_pLogFile(nullptr) {}

CLogFile::~CLogFile() {
  std::unique_lock<std::shared_mutex> lock(m_mutexStream);
  CloseStreamLocked();
}

bool CLogFile::WriteLine(int32_t lLevel, const char* szText) {
  if (szText == nullptr) return false;
  // The whole line is built first and handed over in one write, so lines of
  // concurrent writers never interleave.
  std::string strLine;
  strLine.reserve(std::strlen(szText) + 40);
  strLine += '[';
  strLine += FormatTimestamp();
  strLine += "] ";
  strLine += LevelWord(lLevel);
  strLine += szText;
  strLine += '\n';

  std::shared_lock<std::shared_mutex> lock(m_mutexStream);
  if (m_pLogFile == nullptr) return false;
  std::fwrite(strLine.data(), 1, strLine.size(), m_pLogFile);
  std::fflush(m_pLogFile);
  return true;
}

bool CLogFile::SetLogPath(const char* szPath, bool bFullPath) {
  if (szPath == nullptr) return false;
  std::string strCandidate = bFullPath ? szPath : GetTempDir();
  if (!bFullPath) strCandidate += szPath;

  std::unique_lock<std::shared_mutex> lock(m_mutexStream);
  // An earlier failed open keeps its path but no stream: try again rather
  // than report an open log that is not there.
  if (strCandidate == m_strLogPath && m_pLogFile != nullptr) return true;
  m_strLogPath = strCandidate;
  CloseStreamLocked();
  if (!SelectOpenModeLocked()) return false;
  m_pLogFile = std::fopen(m_strLogPath.c_str(), m_strOpenMode.c_str());
  return m_pLogFile != nullptr;
}

void CLogFile::SelectOpenMode() {
  std::unique_lock<std::shared_mutex> lock(m_mutexStream);
  SelectOpenModeLocked();
}

bool CLogFile::SelectOpenModeLocked() {
  // The measuring stream is a local one: an open log stream stays untouched.
  FILE* pProbe = std::fopen(m_strLogPath.c_str(), "a+");
  if (pProbe == nullptr) {
    std::fputs("Log file open failed!\n", stdout);
    std::fflush(stdout);
    return false;
  }
  std::fseek(pProbe, 0, SEEK_SET);
  const long lStart = std::ftell(pProbe);
  std::fseek(pProbe, 0, SEEK_END);
  const long lEnd = std::ftell(pProbe);
  std::fclose(pProbe);
  // A size that cannot be told (a file beyond what ftell reports) counts as
  // too large, so such a file is started afresh rather than grown further.
  const bool bUnknownSize = lStart < 0 || lEnd < 0;
  m_strOpenMode =
      (bUnknownSize || lEnd - lStart > kMaxKeptLogSize) ? "w+" : "a+";
  return true;
}

void CLogFile::CloseStreamLocked() {
  if (m_pLogFile == nullptr) return;
  std::fclose(m_pLogFile);
  m_pLogFile = nullptr;
}

std::string CLogFile::GetLogPath() const {
  std::shared_lock<std::shared_mutex> lock(m_mutexStream);
  return m_strLogPath;
}

void CLogFile::CloseAtExit() {
  CLogFile& log = GetLogFile();
  std::unique_lock<std::shared_mutex> lock(log.m_mutexStream);
  log.CloseStreamLocked();
}

CLogFile& GetLogFile() {
  // Never destroyed, so a late LogWrite from a thread still running at
  // unload finds a live object; its stream is closed at exit and later lines
  // are dropped.
  alignas(CLogFile) static unsigned char s_storage[sizeof(CLogFile)];
  static CLogFile* const s_pLog = [] {
    CLogFile* pLog = new (s_storage) CLogFile();
    std::atexit(&CLogFile::CloseAtExit);
    return pLog;
  }();
  return *s_pLog;
}

void LogWrite(const char* szFormat, ...) {
  if (szFormat == nullptr) return;
  std::unique_ptr<char[]> pBuffer(
      new (std::nothrow) char[kMessageBufferSize]());
  if (!pBuffer) return;
  va_list args;
  va_start(args, szFormat);
  std::vsnprintf(pBuffer.get(), kMessageBufferSize, szFormat, args);
  va_end(args);
  pBuffer[kMessageBufferSize - 1] = '\0';
  GetLogFile().WriteLine(LOG_LEVEL_INFO, pBuffer.get());
}

bool InitLogFile(const char* szDir) {
  if (szDir == nullptr) return GetLogFile().SetLogPath(kLogFileName, false);
  char szPath[kPathBufferSize] = {};
  std::strncpy(szPath, szDir, kPathBufferSize - 1);
  const size_t nDirLen = std::strlen(szPath);
  // An empty directory means the current one: nothing goes before the name.
  std::string strTail;
  if (nDirLen > 0 && !qern_log_os::IsPathSeparator(szPath[nDirLen - 1])) {
    strTail += qern_log_os::PathSeparator();
  }
  strTail += kLogFileName;
  const size_t nRoom = kPathBufferSize - 1 - nDirLen;
  std::memcpy(szPath + nDirLen, strTail.data(),
              strTail.size() < nRoom ? strTail.size() : nRoom);
  return GetLogFile().SetLogPath(szPath, true);
}

const char* GetTempDir() {
  // One buffer per thread: a caller's text is never rewritten under it.
  thread_local char s_szTempDir[kPathBufferSize];
  std::memset(s_szTempDir, 0, sizeof s_szTempDir);
  qern_log_os::FetchTempDir(s_szTempDir, sizeof s_szTempDir);
  return s_szTempDir;
}
