// The benchmark's clock: monotonic, milliseconds as doubles.
#pragma once

#include <chrono>
#include <thread>

namespace qern_bench {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

inline void SleepMs(int lMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(lMs));
}

}  // namespace qern_bench
