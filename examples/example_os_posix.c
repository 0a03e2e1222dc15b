/* Waits with nanosleep, and builds the log directory's path in the caller's buffer before creating
   it level by level. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "example_os.h"

void ExamplePause(int milliseconds) {
  struct timespec delay;
  delay.tv_sec = milliseconds / 1000;
  /* nanosleep rejects a tv_nsec of a full second or more, so 1500 ms becomes 1 s and 500000000 ns. */
  delay.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
  nanosleep(&delay, NULL);
}

const char* ExampleLogDir(char* dir, size_t size) {
  const char* state = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  struct passwd* user;
  char* slash;
  int n;
  if (state && state[0] == '/') {
    n = snprintf(dir, size, "%s/qernsmgr", state);
  } else {
    if (!home || home[0] != '/') {
      user = getpwuid(getuid());
      home = user ? user->pw_dir : NULL;
    }
    if (!home) return NULL;
    n = snprintf(dir, size, "%s/.local/state/qernsmgr", home);
  }
  /* snprintf returns the length it needed, so a result of size or more means the path was cut. */
  if (n < 0 || (size_t)n >= size) return NULL;
  /* Each missing directory of the path, private to the user. */
  for (slash = strchr(dir + 1, '/');; slash = strchr(slash + 1, '/')) {
    /* Ends the string at this level for mkdir; with no slash left, the last pass makes the full
       path. */
    if (slash) *slash = '\0';
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return NULL;
    if (!slash) break;
    *slash = '/';
  }
  return dir;
}
