/*
 * Waits with Sleep, and creates a single directory level under LOCALAPPDATA, which must itself
 * exist.
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "example_os.h"

void ExamplePause(int milliseconds) { Sleep((DWORD)milliseconds); }

const char* ExampleLogDir(char* dir, size_t size) {
  const char* base = getenv("LOCALAPPDATA");
  int n;
  if (!base || !base[0]) return NULL;
  n = snprintf(dir, size, "%s\\qernsmgr", base);
  if (n < 0 || (size_t)n >= size) return NULL;
  /* A name that already exists counts as success, so later runs pass. */
  if (!CreateDirectoryA(dir, NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
    return NULL;
  return dir;
}
