/* Waits by splitting milliseconds for nanosleep: 2250 becomes 2 s and 250000000 ns. */
#define _POSIX_C_SOURCE 200809L
#include <time.h>

#include "pause.h"

void ExamplePause(int milliseconds) {
  struct timespec delay;
  delay.tv_sec = milliseconds / 1000;
  delay.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
  nanosleep(&delay, NULL);
}
