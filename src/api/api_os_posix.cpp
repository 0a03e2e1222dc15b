/*
 * Answers from getcwd and access, and returns paths unchanged.
 */
#include <unistd.h>

#include "api/api_os.h"

std::string GetCurDir() {
  char szBuffer[260] = {0};
  // getcwd counts the terminating null, so at most 259 characters fit.
  if (getcwd(szBuffer, sizeof(szBuffer)) == nullptr) return std::string();
  return std::string(szBuffer);
}

bool PathExists(const std::string& strPath) {
  return access(strPath.c_str(), F_OK) != -1;
}

std::string NativeSlashes(const std::string& strPath) { return strPath; }
