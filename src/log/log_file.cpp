// Log texts: log readers match every fixed text this file writes to the
// log exactly, odd as some look; keep each as it is.
#include "log/log_file.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "log/clock.h"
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

// The "YYYY-MM-DD hh:mm:ss:" part of a second of the wall clock, in local
// time. Each thread keeps the one of the last second it logged in: the
// conversion to local time (a costly call on some platforms) runs once per
// second and thread, not once per line.
struct S_SECOND_STAMP {
  int64_t llSeconds = 0;
  bool bValid = false;
  size_t nLength = 0;
  char szText[kTimestampBufferSize] = {};
};

const S_SECOND_STAMP& SecondStamp(int64_t llSeconds) {
  thread_local S_SECOND_STAMP s_stamp;
  if (s_stamp.bValid && s_stamp.llSeconds == llSeconds) return s_stamp;
  std::tm tmLocal{};
  qern_log_os::ToLocalTime(llSeconds, &tmLocal);
  const int lLen =
      std::snprintf(s_stamp.szText, sizeof s_stamp.szText,
                    "%04d-%02d-%02d %02d:%02d:%02d:", tmLocal.tm_year + 1900,
                    tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour,
                    tmLocal.tm_min, tmLocal.tm_sec);
  s_stamp.nLength =
      lLen > 0 ? std::min(static_cast<size_t>(lLen), sizeof s_stamp.szText - 1)
               : 0;
  s_stamp.llSeconds = llSeconds;
  s_stamp.bValid = true;
  return s_stamp;
}

// Writes "YYYY-MM-DD hh:mm:ss:mmm" in local time, from one clock reading,
// to pOut (room for kTimestampBufferSize + 3 bytes); returns its length.
size_t WriteTimestamp(char* pOut) {
  int64_t llSeconds = 0;
  int32_t lMillis = 0;
  SplitWallClockMs(WallClockMs(), &llSeconds, &lMillis);
  const S_SECOND_STAMP& stamp = SecondStamp(llSeconds);
  if (stamp.nLength == 0) return 0;
  std::memcpy(pOut, stamp.szText, stamp.nLength);
  char* pMillis = pOut + stamp.nLength;
  pMillis[0] = static_cast<char>('0' + lMillis / 100);
  pMillis[1] = static_cast<char>('0' + lMillis / 10 % 10);
  pMillis[2] = static_cast<char>('0' + lMillis % 10);
  return stamp.nLength + 3;
}

// Most messages are short: they are formatted on the stack, and only a
// longer one takes a heap buffer of its own size (at most the 10240 bytes).
constexpr size_t kShortMessageSize = 512;

// What a line has besides its text: "[", the time stamp, "] ", the level
// word and the line end.
constexpr size_t kLineOverhead = kTimestampBufferSize + 16;

// Builds "[time stamp] LEVEL:text\n" in pOut (room for nLength +
// kLineOverhead bytes); returns its length.
size_t BuildLine(int32_t lLevel, const char* pText, size_t nLength,
                 char* pOut) {
  size_t n = 0;
  pOut[n++] = '[';
  n += WriteTimestamp(pOut + n);
  pOut[n++] = ']';
  pOut[n++] = ' ';
  const char* szLevel = LevelWord(lLevel);
  const size_t nLevel = std::strlen(szLevel);
  std::memcpy(pOut + n, szLevel, nLevel);
  n += nLevel;
  std::memcpy(pOut + n, pText, nLength);
  n += nLength;
  pOut[n++] = '\n';
  return n;
}

}  // namespace

CLogFile::CLogFile() : m_pLogFile(nullptr) {}

CLogFile::~CLogFile() {
  std::unique_lock<std::shared_mutex> lock(m_mutexStream);
  CloseStreamLocked();
}

bool CLogFile::WriteLine(int32_t lLevel, const char* szText) {
  if (szText == nullptr) return false;
  return WriteLine(lLevel, szText, std::strlen(szText));
}

bool CLogFile::WriteLine(int32_t lLevel, const char* pText, size_t nLength) {
  if (pText == nullptr || !IsOpen()) return false;
  // The whole line is built first and handed over in one write, so lines of
  // concurrent writers never interleave. A short one is built on the stack.
  char szStackLine[kShortMessageSize + kLineOverhead];
  std::unique_ptr<char[]> pHeapLine;
  char* pLine = szStackLine;
  if (nLength + kLineOverhead > sizeof szStackLine) {
    pHeapLine.reset(new (std::nothrow) char[nLength + kLineOverhead]);
    if (!pHeapLine) return false;
    pLine = pHeapLine.get();
  }
  const size_t nLine = BuildLine(lLevel, pText, nLength, pLine);
  const int64_t llStored = qern_log_os::StoredSize(pLine, nLine);

  {
    std::shared_lock<std::shared_mutex> lock(m_mutexStream);
    if (m_pLogFile == nullptr) return false;
    // The line's room is reserved before it is written, so writers that
    // share the stream together never pass the bound.
    const int64_t llBefore = m_llFileSize.fetch_add(llStored);
    if (llBefore + llStored <= m_llSizeBound.load()) {
      WriteAndFlushLocked(pLine, nLine, 0);
      return true;
    }
    m_llFileSize.fetch_sub(llStored);
  }
  // The line does not fit: alone on the stream, start afresh unless another
  // writer already did.
  std::unique_lock<std::shared_mutex> lock(m_mutexStream);
  if (m_pLogFile == nullptr) return false;
  if (m_llFileSize.load() > 0 &&
      m_llFileSize.load() + llStored > m_llSizeBound.load()) {
    StartAfreshLocked();
    if (m_pLogFile == nullptr) return false;
  }
  WriteAndFlushLocked(pLine, nLine, llStored);
  return true;
}

void CLogFile::WriteAndFlushLocked(const char* pLine, size_t nLine,
                                   int64_t llStored) {
  std::fwrite(pLine, 1, nLine, m_pLogFile);
  std::fflush(m_pLogFile);
  m_llFileSize.fetch_add(llStored);
}

void CLogFile::StartAfreshLocked() {
  CloseStreamLocked();
  const std::string strKept = m_strLogPath + ".1";
  // Should the older file not move, it is emptied all the same: the bound
  // holds either way.
  qern_log_os::MoveOver(m_strLogPath.c_str(), strKept.c_str());
  OpenStreamLocked("w+");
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
  return OpenStreamLocked(m_strOpenMode.c_str());
}

bool CLogFile::OpenStreamLocked(const char* szMode) {
  m_pLogFile = std::fopen(m_strLogPath.c_str(), szMode);
  m_llFileSize.store(std::strcmp(szMode, "w+") == 0 ? 0 : m_llMeasuredSize);
  m_bOpen.store(m_pLogFile != nullptr);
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
  m_llMeasuredSize = bUnknownSize ? 0 : static_cast<int64_t>(lEnd - lStart);
  m_strOpenMode =
      (bUnknownSize || lEnd - lStart > kMaxKeptLogSize) ? "w+" : "a+";
  return true;
}

void CLogFile::CloseStreamLocked() {
  m_bOpen.store(false);
  if (m_pLogFile == nullptr) return;
  std::fclose(m_pLogFile);
  m_pLogFile = nullptr;
}

void CLogFile::SetSizeBound(int64_t llBytes) { m_llSizeBound.store(llBytes); }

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
  CLogFile& log = GetLogFile();
  if (!log.IsOpen()) return;
  va_list args;
  va_start(args, szFormat);
  va_list argsAgain;
  va_copy(argsAgain, args);
  char szShort[kShortMessageSize];
  const int lFull = std::vsnprintf(szShort, sizeof szShort, szFormat, args);
  va_end(args);
  if (lFull >= 0 && static_cast<size_t>(lFull) < sizeof szShort) {
    va_end(argsAgain);
    log.WriteLine(LOG_LEVEL_INFO, szShort,
                  std::strlen(szShort));  // the text ends at its first zero
    return;
  }
  // Longer: a buffer of the message's own size, at most 10240 bytes (a
  // runtime that cannot tell the size gets the whole buffer).
  const size_t nSize =
      lFull < 0 ? kMessageBufferSize
                : std::min(static_cast<size_t>(lFull) + 1, kMessageBufferSize);
  std::unique_ptr<char[]> pBuffer(new (std::nothrow) char[nSize]);
  if (pBuffer) {
    std::vsnprintf(pBuffer.get(), nSize, szFormat, argsAgain);
    pBuffer[nSize - 1] = '\0';
    log.WriteLine(LOG_LEVEL_INFO, pBuffer.get(), std::strlen(pBuffer.get()));
  }
  va_end(argsAgain);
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
