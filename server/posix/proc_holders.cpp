#include "proc_holders.h"

#include <dirent.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "proc_name.h"

namespace commmgr {
namespace {

bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// Which of `devices` the process has open, as indexes into it.
std::vector<size_t> DevicesOfProcess(const std::string& fdDir,
                                     const std::vector<dev_t>& devices) {
  std::vector<size_t> found;
  DIR* dir = opendir(fdDir.c_str());
  if (!dir) return found;
  while (struct dirent* entry = readdir(dir)) {
    if (!IsNumber(entry->d_name)) continue;
    struct stat info;
    std::string link = fdDir + "/" + entry->d_name;
    if (stat(link.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) continue;
    for (size_t i = 0; i < devices.size(); ++i)
      if (devices[i] == info.st_rdev &&
          std::find(found.begin(), found.end(), i) == found.end())
        found.push_back(i);
  }
  closedir(dir);
  return found;
}

bool ProcessHasDevice(const std::string& fdDir, dev_t device) {
  DIR* dir = opendir(fdDir.c_str());
  if (!dir) return false;
  bool found = false;
  while (struct dirent* entry = readdir(dir)) {
    if (!IsNumber(entry->d_name)) continue;
    struct stat info;
    std::string link = fdDir + "/" + entry->d_name;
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

std::map<std::string, std::vector<PortHolder>> ProcHolderFinder::FindAllHolders(
    const std::vector<std::string>& paths) {
  std::map<std::string, std::vector<PortHolder>> holders;
  std::vector<dev_t> devices;
  std::vector<const std::string*> devicePaths;
  for (const std::string& path : paths) {
    holders[path];
    struct stat target;
    if (stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) continue;
    devices.push_back(target.st_rdev);
    devicePaths.push_back(&path);
  }
  if (devices.empty()) return holders;
  DIR* proc = opendir("/proc");
  if (!proc) return holders;
  const pid_t self = getpid();
  while (struct dirent* entry = readdir(proc)) {
    if (!IsNumber(entry->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid == self) continue;
    const std::vector<size_t> found = DevicesOfProcess(
        std::string("/proc/") + entry->d_name + "/fd", devices);
    if (found.empty()) continue;
    const std::string comm = ReadComm(pid);
    for (size_t index : found)
      holders[*devicePaths[index]].push_back(TtyHolder{pid, comm});
  }
  closedir(proc);
  return holders;
}

bool ProcHolderFinder::StillHolds(int64_t pid, const std::string& path) {
  return commmgr::StillHolds(static_cast<pid_t>(pid), path);
}

ProcHolderFinder::ProcHolderFinder()
    : m_inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

ProcHolderFinder::~ProcHolderFinder() {
  if (m_inotify >= 0) close(m_inotify);
}

void ProcHolderFinder::ReadEvents() {
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = read(m_inotify, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* event =
          reinterpret_cast<const struct inotify_event*>(buffer + at);
      if (event->mask & IN_Q_OVERFLOW) {
        // Opens were lost: every count starts again (unknown until then).
        m_opens.clear();
        m_watches.clear();
      } else if (event->mask & IN_IGNORED) {
        m_opens.erase(event->wd);
      } else if (event->mask & IN_OPEN) {
        auto found = m_opens.find(event->wd);
        if (found != m_opens.end()) ++found->second;
      }
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

int64_t ProcHolderFinder::OpenCount(const std::string& path) {
  if (m_inotify < 0) return -1;
  ReadEvents();
  // The same node keeps its watch; a new node behind the path (a device
  // plugged in again) gets a new one, counted from now.
  const int wd = inotify_add_watch(m_inotify, path.c_str(), IN_OPEN);
  if (wd < 0) return -1;
  auto known = m_watches.find(path);
  const bool same =
      known != m_watches.end() && known->second == wd && m_opens.count(wd) != 0;
  m_watches[path] = wd;
  if (!same) {
    m_opens[wd] = 0;
    return -1;
  }
  return m_opens[wd];
}

bool ProcHolderFinder::ProcessEnded(int64_t pid) {
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace commmgr
