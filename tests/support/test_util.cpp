/*
 * Gives tests names and directories that do not collide, and reads back files, the log and the
 * clock. One unique suffix serves both the temporary directories and the pipe names. RuntimeDir
 * and LogCapture each own a temporary directory and point a process-wide setting at it, so they
 * affect the whole process, not just their owner. Log queries keep no copy: each reads the file
 * again and so sees lines added since the last one.
 */
#include "test_util.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "log/log_file.h"
#include "test_util_os.h"

namespace fs = std::filesystem;

namespace qern_test {

namespace {

std::atomic<int> g_lCounter{0};

std::string UniqueSuffix() {
  // Drawn once per process; it tells apart two runs that happen to get the same process id.
  static const uint32_t kRandom = std::random_device{}();
  return std::to_string(CurrentProcessId()) + "-" +
         std::to_string(kRandom % 100000) + "-" +
         std::to_string(g_lCounter.fetch_add(1));
}

}  // namespace

TempDir::TempDir(const std::string& tag) {
  fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path candidate = base / ("qern-" + tag + "-" + UniqueSuffix());
    std::error_code ec;
    // An existing directory gives false without an error, so the loop tries the next suffix; a
    // real error throws below.
    if (fs::create_directory(candidate, ec)) {
      m_strPath = candidate.string();
      return;
    }
    if (ec) throw fs::filesystem_error("TempDir", candidate, ec);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(m_strPath, ec);
}

std::string TempDir::File(const std::string& name) const {
  return (fs::path(m_strPath) / name).string();
}

std::string UniquePipeName(const std::string& tag) {
  return "QERN TEST " + tag + " " + UniqueSuffix();
}

RuntimeDir::RuntimeDir() : m_dir("rt") { SetRuntimeDir(m_dir.Path()); }

// Runs before m_dir is destroyed, so the setting no longer names the directory when it is removed.
RuntimeDir::~RuntimeDir() { SetRuntimeDir(""); }

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode leaves the "\r" of a "\r\n" in place on every platform, so it is removed here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

LogCapture::LogCapture() : m_dir("log") {
  InitLogFile(m_dir.Path().c_str());
  // The path is asked for only after InitLogFile has been given the directory.
  m_strPath = GetLogFile().GetLogPath();
}

std::vector<std::string> LogCapture::Texts() const {
  static const std::string kInfo = "] INFO:";
  std::vector<std::string> texts;
  for (const std::string& line : ReadLines(m_strPath)) {
    size_t pos = line.find(kInfo);
    // A line "x] INFO:OPEN" gives "OPEN"; the first match of the marker decides.
    texts.push_back(pos == std::string::npos ? line
                                             : line.substr(pos + kInfo.size()));
  }
  return texts;
}

int LogCapture::Count(const std::string& text) const {
  int count = 0;
  for (const std::string& t : Texts()) count += (t == text) ? 1 : 0;
  return count;
}

int LogCapture::CountPrefix(const std::string& prefix) const {
  int count = 0;
  for (const std::string& t : Texts()) {
    // A text shorter than the prefix compares unequal, so it is not counted.
    count += (t.compare(0, prefix.size(), prefix) == 0) ? 1 : 0;
  }
  return count;
}

std::string LogCapture::Find(const std::string& prefix) const {
  for (const std::string& t : Texts()) {
    if (t.compare(0, prefix.size(), prefix) == 0) return t;
  }
  return "";
}

bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs,
               int pollMs) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (predicate()) return true;
    // One last call catches a condition that came true just before the deadline. Even with a
    // time-out of 0 the predicate runs, up to twice.
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace qern_test
