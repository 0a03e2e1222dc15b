// What differs between the platforms in the log's tests: separators, the
// temporary directory and how it is chosen.
#pragma once

#include <string>
#include <vector>

namespace qern_test {

enum class OpenOutcome { kOpens, kFails, kEither };

struct PathCase {
  std::string strName;
  std::string strDir;       // given to InitLogFile
  std::string strExpected;  // the log path it must give
  OpenOutcome outcome;
};

// The separator InitLogFile appends.
char AppendedSeparator();

// Separator cases under an existing, writable directory (no trailing
// separator), which the cases may add subdirectories to.
std::vector<PathCase> SeparatorCases(const std::string& strExistingDir);

struct TempDirCase {
  std::string strName;
  const char* szSetting;  // the setting that chooses it; null: unset
  std::string strExpected;
};

// Sets (or, for null, removes) the setting the temporary directory comes
// from.
void SetTempDirSetting(const char* szValue);
// Puts back the setting as it was before the first SetTempDirSetting.
void RestoreTempDirSetting();
std::vector<TempDirCase> TempDirCases();

// Makes strLink a symbolic link to strTarget (a file, which need not
// exist). False, with *pWhy set, where the platform cannot make one.
bool MakeFileLink(const std::string& strTarget, const std::string& strLink,
                  std::string* pWhy);

// A name in strDir that is no plain file: a FIFO on POSIX (it keeps what
// is written, up to its 64 KiB, while the log holds it open). Empty, with
// *pWhy set, where the log cannot open one (Windows).
std::string MakeNonFileIn(const std::string& strDir, std::string* pWhy);
// What waits in the FIFO at strPath; false where it cannot be read.
bool TakeWhatWaits(const std::string& strPath, std::string* pBytes);

}  // namespace qern_test
