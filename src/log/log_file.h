// Process-wide diagnostic log: QERNSMgr.log, one flushed line per call.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <shared_mutex>
#include <string>

enum { LOG_LEVEL_INFO = 0, LOG_LEVEL_ERROR = 1, LOG_LEVEL_FATAL = 2 };

class CLogFile {
 public:
  CLogFile();
  ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // Writes "[YYYY-MM-DD hh:mm:ss:mmm] LEVEL:text\n" and flushes. False when
  // the text is null or the log is not open. A line that would take the
  // file past the size bound first moves the file to "<path>.1" (replacing
  // an older one) and starts the log afresh.
  bool WriteLine(int32_t lLevel, const char* szText);
  // The same for a text of known length (no terminator needed).
  bool WriteLine(int32_t lLevel, const char* pText, size_t nLength);
  // bFullPath false: szPath is a file name placed in GetTempDir().
  bool SetLogPath(const char* szPath, bool bFullPath);
  void SelectOpenMode();

  // Whether a stream is open: callers skip formatting a line otherwise.
  bool IsOpen() const { return m_bOpen.load(std::memory_order_relaxed); }

  // For tests: the current path ("" until set).
  std::string GetLogPath() const;
  // For tests: the size the file may reach while running (bytes on disk).
  void SetSizeBound(int64_t llBytes);
  static constexpr int64_t kDefaultSizeBound = 8 * 1024 * 1024;

 private:
  friend CLogFile& GetLogFile();

  // Both expect m_mutexStream held exclusively. SelectOpenModeLocked returns
  // false when the file cannot be opened at all.
  bool SelectOpenModeLocked();
  bool OpenStreamLocked(const char* szMode);
  void CloseStreamLocked();
  // Keeps the current file as "<path>.1" and opens an empty one.
  void StartAfreshLocked();
  void WriteAndFlushLocked(const char* pLine, size_t nLine, int64_t llStored);
  // Registered with atexit for the process-wide object.
  static void CloseAtExit();

  std::string m_strLogPath;
  std::string m_strOpenMode;
  FILE* m_pLogFile;
  // Bytes the open file holds (as stored, line ends included); writers
  // reserve their line's share before they write.
  std::atomic<int64_t> m_llFileSize{0};
  std::atomic<int64_t> m_llSizeBound{kDefaultSizeBound};
  std::atomic<bool> m_bOpen{false};
  // Size measured by the last SelectOpenMode.
  int64_t m_llMeasuredSize = 0;
  // Writers share it; re-pointing the log takes it alone, so no writer ever
  // uses a stream that is being closed.
  mutable std::shared_mutex m_mutexStream;
};

// The one log object of the process.
CLogFile& GetLogFile();

// MinGW: checked against the printf the log formats with (its C99 one when
// the runtime's ANSI stdio is in use, as in C++).
#if defined(__MINGW32__) && defined(__MINGW_PRINTF_FORMAT)
#define QERN_PRINTF_FORMAT(f, a) \
  __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#elif defined(__GNUC__)
#define QERN_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define QERN_PRINTF_FORMAT(f, a)
#endif

// printf-style; always LOG_LEVEL_INFO; at most 10239 characters kept.
// Nothing is formatted while the log is closed.
// Log readers match the library's fixed texts exactly: each file that
// logs says so at its head ("Log texts: ...").
void LogWrite(const char* szFormat, ...) QERN_PRINTF_FORMAT(1, 2);

// Builds "<dir><sep>QERNSMgr.log" (at most 259 characters) and opens it.
bool InitLogFile(const char* szDir);

// The temporary directory, always ending in a separator ("" on failure).
const char* GetTempDir();
