#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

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

std::FILE* OpenNoFollow(const char* szPath, const char* szMode, bool* pbLink) {
  *pbLink = false;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its
  // target; it is refused before anything is written or emptied.
  HANDLE hFile = CreateFileA(
      szPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(hFile, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *pbLink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    CloseHandle(hFile);
    return nullptr;
  }
  const bool bEmpty = std::strcmp(szMode, "w+") == 0;
  if (bEmpty && !SetEndOfFile(hFile)) {
    CloseHandle(hFile);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(hFile),
                                 _O_TEXT | (bEmpty ? 0 : _O_APPEND));
  if (fd < 0) {
    CloseHandle(hFile);
    return nullptr;
  }
  std::FILE* pFile = _fdopen(fd, szMode);
  if (pFile == nullptr) _close(fd);
  return pFile;
}

void WriteAndFlush(std::FILE* pFile, const char* pText, size_t nLength) {
  // Through the text stream: it stores each "\n" as "\r\n".
  std::fwrite(pText, 1, nLength, pFile);
  std::fflush(pFile);
}

// OpenNoFollow opens nothing but files: a device has no file information.
bool IsPlainFile(std::FILE*) { return true; }

bool MoveOver(const char* szFrom, const char* szTo) {
  return MoveFileExA(szFrom, szTo, MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace qern_log_os
