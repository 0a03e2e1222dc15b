// Tasks of this process under Wine: the Linux view of the Wine process,
// /proc/<unix pid>/task, through the Z: drive that maps the Unix root.
// Wine's server opens files and directories on behalf of the program, so
// "/proc/self" there is the server's; the program's own Unix process id is
// found once with a check Wine makes in the program's own process (the
// attributes of a path): only for it does "/proc/self/task/<its pid>"
// exist. On real Windows there is no such directory and the idle figures
// are not shown.
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "bench_os.h"

namespace qern_bench {

namespace {

constexpr char kProcDir[] = "Z:\\proc\\";

// The numeric entries of a directory (pattern "<dir>*").
std::vector<int64_t> NumericEntries(const std::string& dir) {
  std::vector<int64_t> entries;
  WIN32_FIND_DATAA entry;
  HANDLE hFind = FindFirstFileA((dir + "*").c_str(), &entry);
  if (hFind == INVALID_HANDLE_VALUE) return entries;
  do {
    char* pEnd = nullptr;
    long long llValue = std::strtoll(entry.cFileName, &pEnd, 10);
    if (pEnd != entry.cFileName && *pEnd == '\0') entries.push_back(llValue);
  } while (FindNextFileA(hFind, &entry));
  FindClose(hFind);
  return entries;
}

// This program's Unix process id, or -1 when it cannot be told.
int64_t FindUnixPid() {
  int64_t llFound = -1;
  for (int64_t llPid : NumericEntries(kProcDir)) {
    const std::string self =
        std::string(kProcDir) + "self\\task\\" + std::to_string(llPid);
    if (GetFileAttributesA(self.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    if (llFound >= 0) return -1;  // not unique: the check does not work here
    llFound = llPid;
  }
  return llFound;
}

std::string TaskDir() {
  static const int64_t s_llPid = FindUnixPid();
  if (s_llPid < 0) return "";
  return kProcDir + std::to_string(s_llPid) + "\\task\\";
}

}  // namespace

const char* TargetName() { return "32-bit Windows (QERNSMgr.dll) under Wine"; }

std::set<int64_t> ListTasks() {
  std::set<int64_t> tasks;
  const std::string dir = TaskDir();
  if (dir.empty()) return tasks;
  for (int64_t llTask : NumericEntries(dir)) tasks.insert(llTask);
  return tasks;
}

std::string TaskFilePath(int64_t llTask, const char* szFile) {
  return TaskDir() + std::to_string(llTask) + "\\" + szFile;
}

}  // namespace qern_bench
