/*
 * Finds the processes that have a tty open by walking the numeric entries of /proc and the
 * descriptors below each. Devices are compared by number, not by path, and both the full search
 * and the check of a single pid go through ProcessHasDevice. The ProcHolderFinder methods pass
 * these lookups on to the core.
 */
#include "proc_holders.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "proc_name.h"

namespace commmgr {
namespace {

// Keeps out "." and ".." as well as the entries of /proc that are not processes.
bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// A process that has ended or may not be inspected fails at opendir and counts as not holding the
// device.
bool ProcessHasDevice(const std::string& fdDir, dev_t device) {
  DIR* dir = opendir(fdDir.c_str());
  if (!dir) return false;
  bool found = false;
  while (struct dirent* entry = readdir(dir)) {
    if (!IsNumber(entry->d_name)) continue;
    struct stat info;
    std::string link = fdDir + "/" + entry->d_name;
    // stat follows the link to the open file, and st_rdev is the device a node stands for, so two
    // names of one tty match.
    if (stat(link.c_str(), &info) == 0 && S_ISCHR(info.st_mode) &&
        info.st_rdev == device) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

std::vector<TtyHolder> FindTtyHolders(const std::string& path) {
  std::vector<TtyHolder> holders;
  struct stat target;
  if (stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode))
    return holders;
  DIR* proc = opendir("/proc");
  if (!proc) return holders;
  const pid_t self = getpid();
  while (struct dirent* entry = readdir(proc)) {
    if (!IsNumber(entry->d_name)) continue;
    pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid == self) continue;
    if (ProcessHasDevice(std::string("/proc/") + entry->d_name + "/fd",
                         target.st_rdev))
      holders.push_back(TtyHolder{pid, ReadComm(pid)});
  }
  closedir(proc);
  return holders;
}

bool StillHolds(pid_t pid, const std::string& path) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode))
    return false;
  return ProcessHasDevice("/proc/" + std::to_string(pid) + "/fd",
                          target.st_rdev);
}

std::vector<PortHolder> ProcHolderFinder::FindHolders(const std::string& path) {
  return FindTtyHolders(path);
}

bool ProcHolderFinder::StillHolds(int64_t pid, const std::string& path) {
  return commmgr::StillHolds(static_cast<pid_t>(pid), path);
}

// Signal 0 delivers nothing and only tests the pid. EPERM means the process exists but is not
// ours, so ESRCH alone counts as ended.
bool ProcHolderFinder::ProcessEnded(int64_t pid) {
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace commmgr
