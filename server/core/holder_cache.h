// What is known of other programs holding a port. Naming them costs a
// look through every process: one look serves every port and every
// client for a second, however often and for however many ports they ask
// (ENUMERATE and GETPORTSTATE show holders from it). Holders once found
// are checked again on their own (cheap) at most every kRecheckMs, and a
// port the finder saw opened since is looked at again at once. OPEN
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
  // Our open of the port comes next: the opens so far are counted now,
  // so that ours is the only one between this and Taken.
  void BeforeOpen(Port& port);
  // The port was just taken exclusively (`opened`: by our open; false
  // after an open refused as held): who else had it open before. A look
  // through every process for this port, unless the finder can tell that
  // nobody but us opened it since the last look.
  const std::vector<PortHolder>& Taken(Port& port, bool opened);
  bool ProcessEnded(int64_t pid) { return m_finder.ProcessEnded(pid); }

 private:
  struct Entry {
    int64_t scannedAt = 0;  // last look through all processes
    int64_t checkedAt = 0;  // last look at the holders found
    std::vector<PortHolder> holders;
    int64_t opensAtScan = -1;  // the finder's OpenCount when it was made
    int64_t ourOpens = 0;      // our own opens since
    int64_t opensBefore = -1;  // the count just before our latest open
  };
  void ScanAll(int64_t now);
  int64_t CountOpens(const std::string& path);
  static void Note(Port& port, const Entry& entry);

  HolderFinder& m_finder;
  DeviceRegistry* m_registry = nullptr;
  int64_t m_lastOpenedLook = 0;
  std::map<std::string, Entry> m_entries;  // by path
};

}  // namespace commmgr
