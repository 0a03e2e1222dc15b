// The library's clock readings, one home for each (the log is the bottom
// layer, so every layer can use them).
#pragma once

#include <cstdint>

// Milliseconds on the monotonic clock since a fixed, arbitrary point: for
// deadlines and elapsed times; never goes back.
int64_t MonotonicMs();

// Milliseconds since 1970 on the wall clock.
int64_t WallClockMs();

// Whole seconds since 1970 and the milliseconds within that second (0..999,
// also for a moment before 1970) of a count of milliseconds since 1970.
void SplitWallClockMs(int64_t llMilliseconds, int64_t* plSeconds,
                      int32_t* plMillis);
