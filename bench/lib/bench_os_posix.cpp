// Tasks of this process on Linux: /proc/self/task.
#include <dirent.h>

#include <cstdlib>

#include "bench_os.h"

namespace qern_bench {

const char* TargetName() { return "Linux (native)"; }

std::set<int64_t> ListTasks() {
  std::set<int64_t> tasks;
  DIR* pDir = opendir("/proc/self/task");
  if (pDir == nullptr) return tasks;
  while (dirent* pEntry = readdir(pDir)) {
    char* pEnd = nullptr;
    long long llTask = std::strtoll(pEntry->d_name, &pEnd, 10);
    // An entry counts only if the whole name is a number: for "." strtoll consumes nothing, so
    // pEnd stays at the start and the entry is skipped, while "1234" ends at the terminator and is
    // kept.
    if (pEnd != pEntry->d_name && *pEnd == '\0') tasks.insert(llTask);
  }
  closedir(pDir);
  return tasks;
}

std::string TaskFilePath(int64_t llTask, const char* szFile) {
  return "/proc/self/task/" + std::to_string(llTask) + "/" + szFile;
}

}  // namespace qern_bench
