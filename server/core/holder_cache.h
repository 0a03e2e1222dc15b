// What is known of other programs holding a port. Naming them costs a
// look through every process: one look serves every port and every
// client for a second, however often and for however many ports they ask
// (ENUMERATE and GETPORTSTATE show holders from it). Holders once found
// are checked again on their own (cheap) at most every kRecheckMs. OPEN
// never relies on it: it looks again once the port is taken (Taken).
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
  // The ports looked at together; set once by the owner.
  void UseRegistry(DeviceRegistry* registry) { m_registry = registry; }

  // The holders of the port (from the shared look when it is less than a
  // second old); also kept in the port's record for ENUMERATE and for
  // messages. `recheckNow`: holders known are checked again at once.
  const std::vector<PortHolder>& Holders(Port& port, bool recheckNow);
  // Brings every port's record up to date (one look when it is due).
  void RefreshAll();
  // The port was just taken exclusively: who else had it open before
  // (a look through every process, for this port only).
  const std::vector<PortHolder>& Taken(Port& port);
  bool ProcessEnded(int64_t pid) { return m_finder.ProcessEnded(pid); }

 private:
  struct Entry {
    int64_t scannedAt = 0;  // last look through all processes
    int64_t checkedAt = 0;  // last look at the holders found
    std::vector<PortHolder> holders;
  };
  void ScanAll(int64_t now);
  static void Note(Port& port, const Entry& entry);

  HolderFinder& m_finder;
  DeviceRegistry* m_registry = nullptr;
  std::map<std::string, Entry> m_entries;  // by path
};

}  // namespace commmgr
