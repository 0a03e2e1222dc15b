// Counts of what a process holds, to show that nothing is left behind.
#pragma once

#include <cstdint>

namespace qern_test {

// -1 in a field: not measured on this platform.
struct ProcessCounts {
  int lThreads = -1;
  int lHandles = -1;  // open descriptors / handles
  // Windows only. Committed memory private to the process, in bytes; it moves
  // in whole pages with the heaps' high-water mark.
  int64_t llPrivateBytes = -1;
  // Windows only. Bytes of the blocks in use in the process's heaps: exact,
  // so a few bytes lost per cycle add up visibly. (Linux: the sanitizer
  // builds keep freed memory in quarantine, and LeakSanitizer looks for lost
  // blocks instead.)
  int64_t llHeapBytes = -1;
};

ProcessCounts CountProcessResources();

// Handles that may appear for good after a baseline without anything
// leaking: 0 on Linux. On Windows a long-lived lock gets its event when it
// is first contended, which may happen in any later cycle.
extern const int kHandlesThatMayAppear;

}  // namespace qern_test
