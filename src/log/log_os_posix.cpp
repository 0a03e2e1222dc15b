#include <fcntl.h>
#include <sys/stat.h>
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
  // Appending either way: concurrent writers of the descriptor never
  // write over each other's lines.
  const int lFlags = O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC |
                     (bEmpty ? O_TRUNC : 0);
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

void WriteAndFlush(std::FILE* pFile, const char* pText, size_t nLength) {
  // Straight to the descriptor: nothing else writes through the stream's
  // buffer, and copying into it first only costs.
  const int fd = fileno(pFile);
  while (nLength > 0) {
    const ssize_t lWritten = write(fd, pText, nLength);
    if (lWritten < 0 && errno == EINTR) continue;
    if (lWritten <= 0) return;
    pText += lWritten;
    nLength -= static_cast<size_t>(lWritten);
  }
}

bool IsPlainFile(std::FILE* pFile) {
  struct stat st;
  return fstat(fileno(pFile), &st) == 0 && S_ISREG(st.st_mode);
}

bool MoveOver(const char* szFrom, const char* szTo) {
  // The older file goes first: a rename that replaces a file makes some
  // file systems (ext4) write the moved file out at once, which would
  // stall the logging thread for milliseconds.
  unlink(szTo);
  return std::rename(szFrom, szTo) == 0;
}

}  // namespace qern_log_os
