// Who else holds a port: other programs that have its device open. On
// Linux a look through /proc; elsewhere whatever the OS can tell (or
// nothing, when it cannot).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace commmgr {

// A process that has a port open.
struct PortHolder {
  int64_t pid = 0;
  std::string comm;  // its command name, "" when unreadable
};

// "pid 1234 minicom" for the first holder, plus ", ..." for further ones.
std::string DescribeHolders(const std::vector<PortHolder>& holders);

class HolderFinder {
 public:
  virtual ~HolderFinder() = default;
  // Every other process that has the port behind `path` open (may cost a
  // look through every process: the core caches it).
  virtual std::vector<PortHolder> FindHolders(const std::string& path) = 0;
  // Whether `pid` still has it open (a cheap look at one process).
  virtual bool StillHolds(int64_t pid, const std::string& path) = 0;
  // Whether process `pid` has ended (a holder seen earlier no longer
  // holds anything); false when it cannot be told.
  virtual bool ProcessEnded(int64_t pid) {
    (void)pid;
    return false;
  }
};

// For platforms that cannot tell: nobody holds anything.
class NoHolderFinder : public HolderFinder {
 public:
  std::vector<PortHolder> FindHolders(const std::string&) override {
    return {};
  }
  bool StillHolds(int64_t, const std::string&) override { return false; }
};

}  // namespace commmgr
