// Who else holds a tty on Linux: the processes whose /proc/<pid>/fd has
// the tty's character device open (only the processes we may inspect).
#pragma once

#include <sys/types.h>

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

class ProcHolderFinder : public HolderFinder {
 public:
  std::vector<PortHolder> FindHolders(const std::string& path) override;
  bool StillHolds(int64_t pid, const std::string& path) override;
  bool ProcessEnded(int64_t pid) override;
};

}  // namespace commmgr
