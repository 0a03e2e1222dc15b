// Small helpers shared by the test suites: private temporary directories,
// the runtime directory of this process, unique pipe names, reading the log
// back, and waiting for a condition.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qern_test {

// A fresh, empty directory that is removed with everything in it when the
// object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "t");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return m_strPath; }
  // Path() joined with a file name by the platform's separator.
  std::string File(const std::string& name) const;

 private:
  std::string m_strPath;
};

// Points the pipe client and the scripted peer of this process at `dir`
// (QERNSMGR_RUNTIME_DIR on Linux; nothing on Windows, where pipes need no
// directory).
void SetRuntimeDir(const std::string& dir);

// A pipe name no other test process uses at the same time: the tag, the
// process id and a counter (with blanks, like the real name).
std::string UniquePipeName(const std::string& tag);

// A private runtime directory for this test, set for the process for as long
// as the object lives (Linux). Construct it before any peer or client.
class RuntimeDir {
 public:
  RuntimeDir();
  ~RuntimeDir();
  const std::string& Path() const { return m_dir.Path(); }

 private:
  TempDir m_dir;
};

// All lines of a text file, line ends ("\n" or "\r\n") removed. Empty when
// the file does not exist.
std::vector<std::string> ReadLines(const std::string& path);

// Opens the library's log (InitLogFile) in a private temporary directory and
// reads it back.
class LogCapture {
 public:
  LogCapture();
  const std::string& Path() const { return m_strPath; }
  // The text of each log line: what follows "] INFO:" (or the whole line
  // when it has no prefix, e.g. the empty line after a text ending in "\n").
  std::vector<std::string> Texts() const;
  // Number of lines whose text equals `text` exactly.
  int Count(const std::string& text) const;
  // Number of lines whose text starts with `prefix`.
  int CountPrefix(const std::string& prefix) const;
  // The first line text starting with `prefix`, or "" when none.
  std::string Find(const std::string& prefix) const;

 private:
  TempDir m_dir;
  std::string m_strPath;
};

// Polls `predicate` every `pollMs` until it holds or `timeoutMs` passed.
// Returns the predicate's last value.
bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs,
               int pollMs = 5);

// Milliseconds on a monotonic clock (the steady clock).
int64_t NowMs();

// The whole content of a file, as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Milliseconds on a monotonic clock since `start`.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start);

}  // namespace qern_test
