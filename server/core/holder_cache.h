// What is known of other programs holding a port. Naming them costs a
// look through every process: done at most once a second per port,
// however often clients ask. Holders once found are checked again on
// their own (cheap) at most every kRecheckMs, or at once before an OPEN.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "holder_finder.h"
#include "registry.h"

namespace commmgr {

class HolderCache {
 public:
  static constexpr int64_t kCacheMs = 1000;
  static constexpr int64_t kRecheckMs = 100;

  explicit HolderCache(HolderFinder& finder) : m_finder(finder) {}

  // The holders of the port; also kept in the port's record for ENUMERATE
  // (which looks up no holders itself) and for messages.
  const std::vector<PortHolder>& Holders(Port& port, bool recheckNow);
  bool ProcessEnded(int64_t pid) { return m_finder.ProcessEnded(pid); }

 private:
  struct Entry {
    int64_t scannedAt = 0;  // last look through all processes
    int64_t checkedAt = 0;  // last look at the holders found
    std::vector<PortHolder> holders;
  };

  HolderFinder& m_finder;
  std::map<std::string, Entry> m_entries;  // by path
};

}  // namespace commmgr
