#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log_os.h"

namespace qern_log_os {

bool ToLocalTime(int64_t llSeconds, std::tm* pOut) {
  const time_t tSeconds = static_cast<time_t>(llSeconds);
  return localtime_r(&tSeconds, pOut) != nullptr;
}

void FetchTempDir(char* pBuffer, size_t nSize) {
  const char* szDir = std::getenv("TMPDIR");
  if (szDir == nullptr || szDir[0] == '\0') szDir = "/tmp";
  const size_t nLen = std::strlen(szDir);
  const bool bHasSeparator = szDir[nLen - 1] == '/';
  const size_t nNeeded = nLen + (bHasSeparator ? 0 : 1);
  // Like the Windows call: a directory that does not fit is no directory.
  if (nNeeded >= nSize) return;
  std::memcpy(pBuffer, szDir, nLen);
  if (!bHasSeparator) pBuffer[nLen] = '/';
  pBuffer[nNeeded] = '\0';
}

char PathSeparator() { return '/'; }

bool IsPathSeparator(char c) { return c == '/'; }

int64_t StoredSize(const char*, size_t nLength) {
  return static_cast<int64_t>(nLength);
}

std::FILE* OpenNoFollow(const char* szPath, const char* szMode, bool* pbLink) {
  *pbLink = false;
  const bool bEmpty = std::strcmp(szMode, "w+") == 0;
  const int lFlags =
      O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (bEmpty ? O_TRUNC : O_APPEND);
  const int fd = open(szPath, lFlags, 0666);
  if (fd < 0) {
    // O_NOFOLLOW: ELOOP when the name is a symbolic link.
    *pbLink = errno == ELOOP;
    return nullptr;
  }
  std::FILE* pFile = fdopen(fd, szMode);
  if (pFile == nullptr) close(fd);
  return pFile;
}

bool MoveOver(const char* szFrom, const char* szTo) {
  return std::rename(szFrom, szTo) == 0;
}

}  // namespace qern_log_os
