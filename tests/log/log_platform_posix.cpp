/*
 * Gives the log tests their POSIX inputs: directory spellings and temporary-directory values, each
 * paired with the expected result, plus file links and a FIFO under the log's name. Setting and
 * restoring TMPDIR share three file-level variables, so one restore undoes many changes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "log_platform.h"

namespace qern_test {

char AppendedSeparator() { return '/'; }

std::vector<PathCase> SeparatorCases(const std::string& strExistingDir) {
  // A backslash is an ordinary character of a name here.
  const std::string strBackslashDir = strExistingDir + "/back\\";
  // This case expects the open to succeed, so the directory must exist; one left by an earlier
  // call is no error.
  std::filesystem::create_directory(strBackslashDir);
  return {
      {"no trailing separator", strExistingDir,
       strExistingDir + "/QERNSMgr.log", OpenOutcome::kOpens},
      {"trailing slash", strExistingDir + "/", strExistingDir + "/QERNSMgr.log",
       OpenOutcome::kOpens},
      {"trailing backslash is part of the name", strBackslashDir,
       strBackslashDir + "/QERNSMgr.log", OpenOutcome::kOpens},
      {"missing directory", strExistingDir + "/missing",
       strExistingDir + "/missing/QERNSMgr.log", OpenOutcome::kFails},
  };
}

namespace {
bool g_bSaved = false;
bool g_bWasSet = false;
std::string g_strWas;

void ApplyTempDirSetting(const char* szValue) {
  if (szValue == nullptr) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", szValue, 1);
  }
}
}  // namespace

void SetTempDirSetting(const char* szValue) {
  // Only the first call saves; a later one would record a test's value as the original.
  if (!g_bSaved) {
    const char* szWas = std::getenv("TMPDIR");
    g_bWasSet = szWas != nullptr;
    g_strWas = g_bWasSet ? szWas : "";
    g_bSaved = true;
  }
  ApplyTempDirSetting(szValue);
}

void RestoreTempDirSetting() {
  // Null removes the variable, so one that was unset does not come back as empty.
  if (g_bSaved) ApplyTempDirSetting(g_bWasSet ? g_strWas.c_str() : nullptr);
}

std::vector<TempDirCase> TempDirCases() {
  // Static, because the cases keep c_str() pointers after the return. This path has 259
  // characters; the slash and the zero byte make 261, one too many, while kLongest needs exactly
  // 260.
  static const std::string kTooLong = "/" + std::string(258, 'x');
  static const std::string kLongest = "/" + std::string(257, 'x');
  return {
      {"unset", nullptr, "/tmp/"},
      {"empty", "", "/tmp/"},
      {"without slash", "/var/qern", "/var/qern/"},
      {"with slash", "/var/qern/", "/var/qern/"},
      {"root", "/", "/"},
      // Like the Windows call: a directory that does not fit is none.
      {"too long for 260 bytes", kTooLong.c_str(), ""},
      {"259 characters with the slash", kLongest.c_str(), kLongest + "/"},
  };
}

bool MakeFileLink(const std::string& strTarget, const std::string& strLink,
                  std::string* pWhy) {
  if (symlink(strTarget.c_str(), strLink.c_str()) == 0) return true;
  *pWhy = std::strerror(errno);
  return false;
}

std::string MakeNonFileIn(const std::string& strDir, std::string* pWhy) {
  const std::string strPath = strDir + "/QERNSMgr.log";
  if (mkfifo(strPath.c_str(), 0600) == 0) return strPath;
  *pWhy = std::string("mkfifo: ") + std::strerror(errno);
  return "";
}

bool TakeWhatWaits(const std::string& strPath, std::string* pBytes) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait for one.
  const int fd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t n;
  // Ends at 0 when no writer is left, or at -1 when one is open but nothing waits; both still
  // return true.
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    pBytes->append(buffer, static_cast<size_t>(n));
  close(fd);
  return true;
}

}  // namespace qern_test
