#include <dirent.h>

#include "process_probe.h"

namespace qern_test {

const int kHandlesThatMayAppear = 0;

namespace {
int CountEntries(const char* szDir) {
  DIR* pDir = opendir(szDir);
  if (pDir == nullptr) return -1;
  int lCount = 0;
  while (dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] != '.') ++lCount;
  }
  closedir(pDir);
  return lCount;
}
}  // namespace

ProcessCounts CountProcessResources() {
  ProcessCounts counts;
  counts.lThreads = CountEntries("/proc/self/task");
  // The directory stream itself holds one descriptor while counting; it is
  // the same in every reading.
  counts.lHandles = CountEntries("/proc/self/fd");
  return counts;
}

}  // namespace qern_test
