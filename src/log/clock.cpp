/*
 * Reads two clocks in milliseconds and splits a count into seconds and remainder.
 */
#include "log/clock.h"

#include <chrono>

// Only differences mean anything, as the steady clock's zero point is unspecified.
int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
      .count();
}

int64_t WallClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch())
      .count();
}

void SplitWallClockMs(int64_t llMilliseconds, int64_t* plSeconds,
                      int32_t* plMillis) {
  // Division truncates toward zero, so -1 gives 0 and -1, which the branch below turns into -1 and
  // 999.
  int64_t llSeconds = llMilliseconds / 1000;
  int64_t llMillis = llMilliseconds % 1000;
  if (llMillis < 0) {  // before 1970: keep the milliseconds 0..999
    llMillis += 1000;
    --llSeconds;
  }
  *plSeconds = llSeconds;
  *plMillis = static_cast<int32_t>(llMillis);
}
