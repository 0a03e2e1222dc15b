#include "holder_cache.h"

#include "loop.h"

namespace commmgr {

void HolderCache::Note(Port& port, const Entry& entry) {
  port.holder = DescribeHolders(entry.holders);
  port.heldByOther = !entry.holders.empty();
  port.holders = entry.holders;
}

void HolderCache::ScanAll(int64_t now) {
  std::vector<std::string> paths;
  if (m_registry)
    for (const auto& item : m_registry->ports())
      paths.push_back(item.second.path);
  std::map<std::string, std::vector<PortHolder>> found =
      m_finder.FindAllHolders(paths);
  for (const std::string& path : paths) {
    Entry& entry = m_entries[path];
    entry.holders = std::move(found[path]);
    entry.scannedAt = entry.checkedAt = now;
  }
  // Ports gone since are forgotten.
  for (auto it = m_entries.begin(); it != m_entries.end();)
    it = it->second.scannedAt == now ? std::next(it) : m_entries.erase(it);
}

void HolderCache::RefreshAll() {
  if (!m_registry) return;
  for (const auto& item : m_registry->ports())
    Holders(*m_registry->FindPort(item.first), false);
}

const std::vector<PortHolder>& HolderCache::Holders(Port& port,
                                                    bool recheckNow) {
  const int64_t now = NowMs();
  auto known = m_entries.find(port.path);
  if (known == m_entries.end() || now - known->second.scannedAt >= kCacheMs) {
    if (m_registry) ScanAll(now);
    known = m_entries.find(port.path);
    if (known == m_entries.end()) {
      // Not in the registry (a direct use): a look for this one alone.
      Entry& entry = m_entries[port.path];
      entry.holders = m_finder.FindHolders(port.path);
      entry.scannedAt = entry.checkedAt = now;
      known = m_entries.find(port.path);
    }
  }
  Entry& entry = known->second;
  if (!entry.holders.empty() &&
      (recheckNow || now - entry.checkedAt >= kRecheckMs)) {
    std::vector<PortHolder> still;
    for (const PortHolder& holder : entry.holders)
      if (m_finder.StillHolds(holder.pid, port.path)) still.push_back(holder);
    entry.holders = std::move(still);
    entry.checkedAt = now;
  }
  Note(port, entry);
  return entry.holders;
}

const std::vector<PortHolder>& HolderCache::Taken(Port& port) {
  Entry& entry = m_entries[port.path];
  entry.holders = m_finder.FindHolders(port.path);
  entry.checkedAt = NowMs();
  if (entry.scannedAt == 0) entry.scannedAt = entry.checkedAt;
  Note(port, entry);
  return entry.holders;
}

}  // namespace commmgr
