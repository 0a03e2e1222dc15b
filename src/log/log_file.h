// Process-wide diagnostic log: QERNSMgr.log.
//
// Lines are collected per thread and written in batches: a thread inside a
// CLogBatchScope (every library thread for its whole life, an application
// thread inside an exported function) adds each LogWrite line to its own
// batch, and LogFlush writes the batch with one write and one flush. The
// library flushes before it calls into the application, before it blocks
// (a wait, a sleep, a contended lock, a read or write on the pipe), when an
// exported function returns and when a thread ends, so no line is held
// across a callback or a wait, and a crash in application code finds
// every earlier line in the file. A thread outside any scope writes each
// line at once. Each thread's lines keep their order; the lines of
// different threads interleave by batch, not by line.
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
  // Writes whole lines (a text ending in a line end) with one write and one
  // flush, under the same size bound: when they do not all fit, those that
  // do are written, the file starts afresh and the rest follow. False when
  // the log is not open.
  bool WriteLines(const char* pLines, size_t nLength);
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
  // Writes the lines alone on the stream, starting afresh where the next
  // line does not fit.
  bool WriteLinesAloneLocked(const char* pLines, size_t nLength);
  // Opens m_strLogPath without following a symbolic link at that name; a
  // link is refused with a message on standard output.
  FILE* OpenLogStreamLocked(const char* szMode);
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
  // The open stream is a plain file (the bound applies); set with the
  // stream alone, read while sharing it.
  bool m_bBounded = true;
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
// Nothing is formatted while the log is closed. The line is formatted once,
// straight into the calling thread's batch (see the head of this file).
// Log readers match the library's fixed texts exactly: each file that
// logs says so at its head ("Log texts: ...").
void LogWrite(const char* szFormat, ...) QERN_PRINTF_FORMAT(1, 2);

// Writes the calling thread's collected lines (one write, one flush).
// Nothing to do when it has none.
void LogFlush();

// While one exists on a thread, that thread's lines are collected (scopes
// nest). The outermost one's end writes them and frees the thread's buffer,
// so a thread that never comes back keeps nothing.
class CLogBatchScope {
 public:
  CLogBatchScope();
  ~CLogBatchScope();
  CLogBatchScope(const CLogBatchScope&) = delete;
  CLogBatchScope& operator=(const CLogBatchScope&) = delete;
};

// Builds "<dir><sep>QERNSMgr.log" (at most 259 characters) and opens it.
bool InitLogFile(const char* szDir);

// The temporary directory, always ending in a separator ("" on failure).
const char* GetTempDir();
