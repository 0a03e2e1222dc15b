// Counts of what a process holds, to show that nothing is left behind.
#pragma once

namespace qern_test {

struct ProcessCounts {
  int lThreads = -1;  // -1: not known on this platform
  int lHandles = -1;  // open descriptors / handles
};

ProcessCounts CountProcessResources();

}  // namespace qern_test
