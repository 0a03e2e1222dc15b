// Request round trips: the library's GetPortState and Write, and the plain
// client's same requests as single frames, each waiting for its answer.
#pragma once

#include <cstdint>
#include <vector>

#include "clock.h"
#include "plain_client.h"

namespace qern_bench {

// Samples of one round trip (milliseconds) and the calls that failed.
struct RoundTrips {
  std::vector<double> samples;
  int32_t lFailures = 0;
};

// Runs `once` (true: answered as expected) up to lCount times or for
// dSeconds, whichever ends first.
template <typename Once>
RoundTrips MeasureRoundTrips(int32_t lCount, double dSeconds, Once once) {
  RoundTrips result;
  const Clock::time_point start = Clock::now();
  for (int32_t i = 0; i < lCount && MsSince(start) < dSeconds * 1000; ++i) {
    const Clock::time_point begin = Clock::now();
    const bool bOk = once();
    result.samples.push_back(MsSince(begin));
    if (!bOk) ++result.lFailures;
  }
  return result;
}

// True when answered as the Answerer answers (port free, write succeeded).
bool LibraryGetPortState();
bool LibraryWrite();
bool PlainGetPortState(PlainClient* pClient);
bool PlainWrite(PlainClient* pClient);

}  // namespace qern_bench
