// Process-wide diagnostic log: QERNSMgr.log, one flushed line per call.
#pragma once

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
  // the text is null or the log is not open.
  bool WriteLine(int32_t lLevel, const char* szText);
  // bFullPath false: szPath is a file name placed in GetTempDir().
  bool SetLogPath(const char* szPath, bool bFullPath);
  void SelectOpenMode();

  // For tests: the current path ("" until set).
  std::string GetLogPath() const;

 private:
  friend CLogFile& GetLogFile();

  // Both expect m_mutexStream held exclusively. SelectOpenModeLocked returns
  // false when the file cannot be opened at all.
  bool SelectOpenModeLocked();
  void CloseStreamLocked();
  // Registered with atexit for the process-wide object.
  static void CloseAtExit();

  std::string m_strLogPath;
  std::string m_strOpenMode;
  FILE* m_pLogFile;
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
void LogWrite(const char* szFormat, ...) QERN_PRINTF_FORMAT(1, 2);

// Builds "<dir><sep>QERNSMgr.log" (at most 259 characters) and opens it.
bool InitLogFile(const char* szDir);

// The temporary directory, always ending in a separator ("" on failure).
const char* GetTempDir();
