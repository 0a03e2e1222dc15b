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

// Most lines written at once (CLogFile::WriteLine) are short: they are
// built on the stack, and only a longer one takes a heap buffer of its own
// size.
constexpr size_t kShortMessageSize = 512;

// What a line has besides its text: "[", the time stamp, "] ", the level
// word and the line end.
constexpr size_t kLineOverhead = kTimestampBufferSize + 16;

// Writes "[time stamp] LEVEL:" to pOut (room for kLineOverhead bytes);
// returns its length.
size_t BuildLineHead(int32_t lLevel, char* pOut) {
  size_t n = 0;
  pOut[n++] = '[';
  n += WriteTimestamp(pOut + n);
  pOut[n++] = ']';
  pOut[n++] = ' ';
  const char* szLevel = LevelWord(lLevel);
  const size_t nLevel = std::strlen(szLevel);
  std::memcpy(pOut + n, szLevel, nLevel);
  return n + nLevel;
}

// Builds "[time stamp] LEVEL:text\n" in pOut (room for nLength +
// kLineOverhead bytes); returns its length.
size_t BuildLine(int32_t lLevel, const char* pText, size_t nLength,
                 char* pOut) {
  size_t n = BuildLineHead(lLevel, pOut);
  std::memcpy(pOut + n, pText, nLength);
  n += nLength;
  pOut[n++] = '\n';
  return n;
}

// On standard output, as the log itself cannot be had. A symbolic link at
// the log's name is never followed: it would write, or empty, whatever
// file it points to.
void ReportOpenFailure(bool bLink) {
  std::fputs(bLink ? "Log file open failed: the log file is a symbolic link, "
                     "not followed!\n"
                   : "Log file open failed!\n",
             stdout);
  std::fflush(stdout);
}

// The lines a thread has collected. Plain data on purpose: no thread_local
// object has a destructor (MinGW may free a thread's TLS block before
// running one); the buffer is freed by the outermost CLogBatchScope, or
// after each line on a thread outside any scope.
struct S_LOG_BATCH {
  char* pText;
  size_t nLength;
  size_t nCapacity;
  int32_t lDepth;  // CLogBatchScopes open on the thread
};
thread_local S_LOG_BATCH t_batch = {nullptr, 0, 0, 0};

// A batch this long is written without waiting for the next flush point:
// a busy thread's buffer stays small.
constexpr size_t kBatchWriteBytes = 32 * 1024;
// Room one more line may need: its head and the longest message.
constexpr size_t kLineRoom = kLineOverhead + kMessageBufferSize;

// Room for one more line; false when no memory can be had.
bool ReserveLine(S_LOG_BATCH& batch) {
  if (batch.nCapacity - batch.nLength >= kLineRoom) return true;
  const size_t nWanted =
      batch.lDepth > 0 ? std::max(batch.nLength, kBatchWriteBytes) + kLineRoom
                       : batch.nLength + kLineRoom;
  char* pGrown = static_cast<char*>(std::realloc(batch.pText, nWanted));
  if (pGrown == nullptr) return false;
  batch.pText = pGrown;
  batch.nCapacity = nWanted;
  return true;
}

// Most formatted lines use only "%s" and "%d" (and "%%"): those are
// written here, at a fraction of what the runtime's printf costs per call.
// Any other conversion takes vsnprintf for the whole text.
bool HasOnlySimpleConversions(const char* szFormat) {
  for (const char* p = std::strchr(szFormat, '%'); p != nullptr;
       p = std::strchr(p + 2, '%')) {
    if (p[1] != 's' && p[1] != 'd' && p[1] != '%') return false;
  }
  return true;
}

// "%d" of lValue into pOut (room for 12 bytes); returns its length.
size_t DecimalText(int lValue, char* pOut) {
  char szDigits[12];
  size_t nDigits = 0;
  // Unsigned, so that the most negative value has its magnitude too.
  unsigned int uValue = lValue < 0 ? 0u - static_cast<unsigned int>(lValue)
                                   : static_cast<unsigned int>(lValue);
  do {
    szDigits[nDigits++] = static_cast<char>('0' + uValue % 10);
    uValue /= 10;
  } while (uValue != 0);
  size_t n = 0;
  if (lValue < 0) pOut[n++] = '-';
  while (nDigits > 0) pOut[n++] = szDigits[--nDigits];
  return n;
}

// Formats a HasOnlySimpleConversions format into pOut, at most nMax
// characters; returns the length.
size_t FormatSimple(char* pOut, size_t nMax, const char* szFormat,
                    va_list args) {
  size_t n = 0;
  auto put = [&](const char* p, size_t nLen) {
    nLen = std::min(nLen, nMax - n);
    std::memcpy(pOut + n, p, nLen);
    n += nLen;
  };
  const char* p = szFormat;
  while (n < nMax) {
    const char* pPercent = std::strchr(p, '%');
    if (pPercent == nullptr) {
      put(p, std::strlen(p));
      break;
    }
    put(p, static_cast<size_t>(pPercent - p));
    if (pPercent[1] == 's') {
      const char* szArg = va_arg(args, const char*);
      if (szArg == nullptr) szArg = "(null)";
      put(szArg, std::strlen(szArg));
    } else if (pPercent[1] == 'd') {
      char szNumber[12];
      put(szNumber, DecimalText(va_arg(args, int), szNumber));
    } else {
      put("%", 1);
    }
    p = pPercent + 2;
  }
  return n;
}

void FreeBatch(S_LOG_BATCH& batch) {
  std::free(batch.pText);
  batch.pText = nullptr;
  batch.nLength = 0;
  batch.nCapacity = 0;
}

void WriteBatch(S_LOG_BATCH& batch) {
  if (batch.nLength == 0) return;
  GetLogFile().WriteLines(batch.pText, batch.nLength);
  batch.nLength = 0;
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
  // What this thread collected for the same file comes first.
  if (this == &GetLogFile()) LogFlush();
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
  return WriteLines(pLine, BuildLine(lLevel, pText, nLength, pLine));
}

bool CLogFile::WriteLines(const char* pLines, size_t nLength) {
  if (pLines == nullptr || nLength == 0 || !IsOpen()) return false;
  const int64_t llStored = qern_log_os::StoredSize(pLines, nLength);
  {
    std::shared_lock<std::shared_mutex> lock(m_mutexStream);
    if (m_pLogFile == nullptr) return false;
    // A device or a pipe at the log's name is never moved aside: the
    // rotation would rename the device node itself.
    if (!m_bBounded) {
      WriteAndFlushLocked(pLines, nLength, 0);
      return true;
    }
    // The lines' room is reserved before they are written, so writers that
    // share the stream together never pass the bound.
    const int64_t llBefore = m_llFileSize.fetch_add(llStored);
    if (llBefore + llStored <= m_llSizeBound.load()) {
      WriteAndFlushLocked(pLines, nLength, 0);
      return true;
    }
    m_llFileSize.fetch_sub(llStored);
  }
  // They do not all fit: alone on the stream, write those that do and
  // start afresh before the first that does not.
  std::unique_lock<std::shared_mutex> lock(m_mutexStream);
  return WriteLinesAloneLocked(pLines, nLength);
}

bool CLogFile::WriteLinesAloneLocked(const char* pLines, size_t nLength) {
  size_t nDone = 0;
  while (nDone < nLength) {
    if (m_pLogFile == nullptr) return false;
    const int64_t llRoom = m_llSizeBound.load() - m_llFileSize.load();
    // The longest run of whole lines from nDone that fits the room.
    size_t nEnd = nDone;
    int64_t llRun = 0;
    while (nEnd < nLength) {
      const void* pEnd = std::memchr(pLines + nEnd, '\n', nLength - nEnd);
      const size_t nLineEnd =
          pEnd != nullptr
              ? static_cast<size_t>(static_cast<const char*>(pEnd) - pLines) + 1
              : nLength;
      const int64_t llLine =
          qern_log_os::StoredSize(pLines + nEnd, nLineEnd - nEnd);
      // A line longer than the whole bound goes alone into an empty file.
      const bool bAloneInEmpty = nEnd == nDone && m_llFileSize.load() == 0;
      if (llRun + llLine > llRoom && !bAloneInEmpty) break;
      llRun += llLine;
      nEnd = nLineEnd;
      if (llRun > llRoom) break;
    }
    if (nEnd == nDone) {
      StartAfreshLocked();
      continue;
    }
    WriteAndFlushLocked(pLines + nDone, nEnd - nDone, llRun);
    nDone = nEnd;
  }
  return true;
}

void CLogFile::WriteAndFlushLocked(const char* pLine, size_t nLine,
                                   int64_t llStored) {
  qern_log_os::WriteAndFlush(m_pLogFile, pLine, nLine);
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

FILE* CLogFile::OpenLogStreamLocked(const char* szMode) {
  bool bLink = false;
  FILE* pFile = qern_log_os::OpenNoFollow(m_strLogPath.c_str(), szMode, &bLink);
  if (bLink) ReportOpenFailure(true);
  return pFile;
}

bool CLogFile::OpenStreamLocked(const char* szMode) {
  m_pLogFile = OpenLogStreamLocked(szMode);
  m_bBounded = m_pLogFile == nullptr || qern_log_os::IsPlainFile(m_pLogFile);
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
  bool bLink = false;
  FILE* pProbe = qern_log_os::OpenNoFollow(m_strLogPath.c_str(), "a+", &bLink);
  if (pProbe == nullptr) {
    ReportOpenFailure(bLink);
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
  S_LOG_BATCH& batch = t_batch;
  if (!ReserveLine(batch)) return;  // no memory: the line is dropped
  // Formatted once, in place behind the line's head.
  char* pLine = batch.pText + batch.nLength;
  const size_t nHead = BuildLineHead(LOG_LEVEL_INFO, pLine);
  char* pText = pLine + nHead;
  size_t nText = std::strcspn(szFormat, "%");
  if (szFormat[nText] == '\0') {
    // Nothing to format (most lines): the text is the format.
    nText = std::min(nText, kMessageBufferSize - 1);
    std::memcpy(pText, szFormat, nText);
  } else {
    va_list args;
    va_start(args, szFormat);
    if (HasOnlySimpleConversions(szFormat)) {
      nText = FormatSimple(pText, kMessageBufferSize - 1, szFormat, args);
    } else {
      pText[0] = '\0';
      std::vsnprintf(pText, kMessageBufferSize, szFormat, args);
      pText[kMessageBufferSize - 1] = '\0';
      // The text ends at its first zero, at most 10239 characters.
      nText = std::strlen(pText);
    }
    va_end(args);
  }
  pText[nText] = '\n';
  batch.nLength += nHead + nText + 1;
  if (batch.lDepth == 0) {
    WriteBatch(batch);
    FreeBatch(batch);
  } else if (batch.nLength >= kBatchWriteBytes) {
    WriteBatch(batch);
  }
}

void LogFlush() { WriteBatch(t_batch); }

CLogBatchScope::CLogBatchScope() { ++t_batch.lDepth; }

CLogBatchScope::~CLogBatchScope() {
  S_LOG_BATCH& batch = t_batch;
  WriteBatch(batch);
  if (--batch.lDepth == 0) FreeBatch(batch);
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
