#include <windows.h>

#include <algorithm>

#include "log/log_os.h"

namespace qern_log_os {

bool ToLocalTime(int64_t llSeconds, std::tm* pOut) {
  const __time64_t tSeconds = static_cast<__time64_t>(llSeconds);
  return _localtime64_s(pOut, &tSeconds) == 0;
}

void FetchTempDir(char* pBuffer, size_t nSize) {
  const DWORD dwLen = GetTempPathA(static_cast<DWORD>(nSize), pBuffer);
  // 0 is failure; a value of nSize or more is the size it would need, with
  // the buffer left untouched.
  if (dwLen == 0 || dwLen >= nSize) pBuffer[0] = '\0';
}

char PathSeparator() { return '\\'; }

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

int64_t StoredSize(const char* pText, size_t nLength) {
  // Text streams store each "\n" as "\r\n".
  return static_cast<int64_t>(nLength) +
         std::count(pText, pText + nLength, '\n');
}

bool MoveOver(const char* szFrom, const char* szTo) {
  return MoveFileExA(szFrom, szTo, MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace qern_log_os
