/*
 * Answers who holds a port from a cache kept by path: known holders are rechecked one by one, and
 * the full search runs only when none is left.
 */
#include "holder_cache.h"

#include "loop.h"

namespace commmgr {

const std::vector<PortHolder>& HolderCache::Holders(Port& port,
                                                    bool recheckNow) {
  Entry& entry = m_entries[port.path];
  const int64_t now = NowMs();
  if (!entry.holders.empty() &&
      (recheckNow || now - entry.checkedAt >= kRecheckMs)) {
    std::vector<PortHolder> still;
    for (const PortHolder& holder : entry.holders)
      if (m_finder.StillHolds(holder.pid, port.path)) still.push_back(holder);
    entry.holders = std::move(still);
    entry.checkedAt = now;
  }
  // recheckNow does not shorten this wait: after a scan at 5000, the next comes at 6000 or later.
  if (entry.holders.empty() && now - entry.scannedAt >= kCacheMs) {
    entry.holders = m_finder.FindHolders(port.path);
    entry.scannedAt = now;
    entry.checkedAt = now;
  }
  port.holder = DescribeHolders(entry.holders);
  port.heldByOther = !entry.holders.empty();
  port.holders = entry.holders;
  return entry.holders;
}

}  // namespace commmgr
