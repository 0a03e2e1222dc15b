/*
 * Gives the log tests the same helpers on Windows, where both slashes separate names and TMP
 * steers the temporary directory. The first change of TMP saves the old value for the restore.
 * Helpers without a counterpart here return an empty string or false, so a caller can tell that
 * from success.
 */
#include <windows.h>

#include <filesystem>
#include <string>

#include "log_platform.h"

namespace qern_test {

char AppendedSeparator() { return '\\'; }

std::vector<PathCase> SeparatorCases(const std::string& strExistingDir) {
  // A trailing slash of either kind is kept, and a backslash is added only when there is none.
  // C:\logs may or may not exist on the machine, so those cases leave the outcome open.
  return {
      {"no trailing separator", strExistingDir,
       strExistingDir + "\\QERNSMgr.log", OpenOutcome::kOpens},
      {"trailing backslash", strExistingDir + "\\",
       strExistingDir + "\\QERNSMgr.log", OpenOutcome::kOpens},
      {"trailing slash", strExistingDir + "/", strExistingDir + "/QERNSMgr.log",
       OpenOutcome::kOpens},
      {"missing directory", strExistingDir + "\\missing",
       strExistingDir + "\\missing\\QERNSMgr.log", OpenOutcome::kFails},
      {"drive path", "C:\\logs", "C:\\logs\\QERNSMgr.log",
       OpenOutcome::kEither},
      {"drive path with backslash", "C:\\logs\\", "C:\\logs\\QERNSMgr.log",
       OpenOutcome::kEither},
      {"drive path with slashes", "C:/logs/", "C:/logs/QERNSMgr.log",
       OpenOutcome::kEither},
  };
}

namespace {
bool g_bSaved = false;
bool g_bWasSet = false;
std::string g_strWas;
}  // namespace

void SetTempDirSetting(const char* szValue) {
  if (!g_bSaved) {
    char szWas[32768];
    const DWORD dwLen = GetEnvironmentVariableA("TMP", szWas, sizeof szWas);
    // 0 means no value was read, and a result of the buffer size or more means it did not fit;
    // both count as unset.
    g_bWasSet = dwLen > 0 && dwLen < sizeof szWas;
    g_strWas = g_bWasSet ? szWas : "";
    g_bSaved = true;
  }
  // GetTempPathA looks at TMP first.
  SetEnvironmentVariableA("TMP", szValue);
}

void RestoreTempDirSetting() {
  if (g_bSaved)
    SetEnvironmentVariableA("TMP", g_bWasSet ? g_strWas.c_str() : nullptr);
}

std::vector<TempDirCase> TempDirCases() {
  return {
      {"without backslash", "C:\\qern-tmp", "C:\\qern-tmp\\"},
      {"with backslash", "C:\\qern-tmp\\", "C:\\qern-tmp\\"},
  };
}

bool MakeFileLink(const std::string& strTarget, const std::string& strLink,
                  std::string* pWhy) {
  // Unprivileged creation where the system allows it (developer mode).
  constexpr DWORD kAllowUnprivileged = 0x2;
  // The link comes first in this call, the reverse of this function's parameters. A system that
  // does not know the flag rejects it, hence the second try with 0, whose error is the one
  // reported.
  if (!CreateSymbolicLinkA(strLink.c_str(), strTarget.c_str(),
                           kAllowUnprivileged) &&
      !CreateSymbolicLinkA(strLink.c_str(), strTarget.c_str(), 0)) {
    *pWhy =
        "CreateSymbolicLinkA failed, error " + std::to_string(GetLastError());
    return false;
  }
  // Wine's CreateSymbolicLinkA reports success and makes nothing (and Wine
  // shows a Unix link as a plain file): only a reparse point is a link.
  const DWORD dwAttributes = GetFileAttributesA(strLink.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so the reparse test alone would accept a link that
  // is not there.
  if (dwAttributes == INVALID_FILE_ATTRIBUTES ||
      (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    *pWhy = "CreateSymbolicLinkA made no reparse point";
    return false;
  }
  return true;
}

std::string MakeNonFileIn(const std::string&, std::string* pWhy) {
  *pWhy = "the log opens only files here (a device such as NUL is refused)";
  return "";
}

bool TakeWhatWaits(const std::string&, std::string*) { return false; }

}  // namespace qern_test
