// Who else holds a tty on Linux: the processes whose /proc/<pid>/fd has
// the tty's character device open (only the processes we may inspect).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "holder_finder.h"

namespace commmgr {

using TtyHolder = PortHolder;

// Every other process that has the character device behind `path` open.
std::vector<TtyHolder> FindTtyHolders(const std::string& path);

// Whether process `pid` still has the character device behind `path` open
// (a look through its descriptors only).
bool StillHolds(pid_t pid, const std::string& path);

// Opens are counted with inotify (IN_OPEN on the tty's node, queued by the
// kernel before the open returns), so that a port nobody else opened since
// the last look needs no new look after we took it.
class ProcHolderFinder : public HolderFinder {
 public:
  ProcHolderFinder();
  ~ProcHolderFinder() override;
  ProcHolderFinder(const ProcHolderFinder&) = delete;
  ProcHolderFinder& operator=(const ProcHolderFinder&) = delete;
  int64_t OpenCount(const std::string& path) override;
  std::vector<PortHolder> FindHolders(const std::string& path) override;
  std::map<std::string, std::vector<PortHolder>> FindAllHolders(
      const std::vector<std::string>& paths) override;
  bool StillHolds(int64_t pid, const std::string& path) override;
  bool ProcessEnded(int64_t pid) override;

 private:
  void ReadEvents();

  int m_inotify = -1;
  std::map<int, int64_t> m_opens;        // by watch descriptor
  std::map<std::string, int> m_watches;  // path -> watch descriptor
};

}  // namespace commmgr
