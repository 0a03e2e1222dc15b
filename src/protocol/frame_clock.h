// The arithmetic behind GetTimeOfDay and GetFrameClock, apart from the
// clock itself, so that any moment (2038 and later included) can be tried.
#pragma once

#include <cstdint>

// Whole seconds since 1970 and the microseconds within that second (a
// multiple of 1000, 0 to 999000) of a count of milliseconds since 1970.
void SplitWallClock(int64_t llMilliseconds, int64_t* plSeconds,
                    int32_t* plMicroseconds);

// seconds * 1000.0 + microseconds / 1000 (integer division).
double FrameClockFrom(int64_t llSeconds, int32_t lMicroseconds);
