/*
 * Answers from the ANSI Windows calls, and changes slashes on a copy.
 */
#include <io.h>
#include <windows.h>

#include "api/api_os.h"

std::string GetCurDir() {
  char szBuffer[260] = {0};
  const DWORD dwLength = GetCurrentDirectoryA(sizeof(szBuffer), szBuffer);
  // When the buffer is too small, the call returns the size needed, null included, so 260 or more
  // means no path was copied.
  if (dwLength == 0 || dwLength >= sizeof(szBuffer)) return std::string();
  return std::string(szBuffer);
}

bool PathExists(const std::string& strPath) {
  return _access(strPath.c_str(), 0) != -1;
}

std::string NativeSlashes(const std::string& strPath) {
  std::string strResult = strPath;
  for (char& c : strResult) {
    if (c == '/') c = '\\';
  }
  return strResult;
}
