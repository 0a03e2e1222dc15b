#include <windows.h>

#include <filesystem>

#include "log_platform.h"

namespace qern_test {

char AppendedSeparator() { return '\\'; }

std::vector<PathCase> SeparatorCases(const std::string& strExistingDir) {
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

void SetTempDirSetting(const char* szValue) {
  // GetTempPathA looks at TMP first.
  SetEnvironmentVariableA("TMP", szValue);
}

std::vector<TempDirCase> TempDirCases() {
  return {
      {"without backslash", "C:\\qern-tmp", "C:\\qern-tmp\\"},
      {"with backslash", "C:\\qern-tmp\\", "C:\\qern-tmp\\"},
  };
}

}  // namespace qern_test
