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
  std::map<std::string, int64_t> opens;  // counted before the look
  if (m_registry)
    for (const auto& item : m_registry->ports()) {
      paths.push_back(item.second.path);
      opens[item.second.path] = CountOpens(item.second.path);
    }
  std::map<std::string, std::vector<PortHolder>> found =
      m_finder.FindAllHolders(paths);
  for (const std::string& path : paths) {
    Entry& entry = m_entries[path];
    entry.holders = std::move(found[path]);
    entry.scannedAt = entry.checkedAt = now;
    entry.opensAtScan = opens[path];
    entry.ourOpens = 0;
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
  // Someone opened the port since the look: looked at again (this port
  // only; one such look per kRecheckMs for all ports together).
  if (now - m_lastOpenedLook >= kRecheckMs && entry.opensAtScan >= 0) {
    const int64_t opens = m_finder.OpenCount(port.path);
    if (opens != entry.opensAtScan + entry.ourOpens) {
      m_lastOpenedLook = now;
      entry.opensAtScan = CountOpens(port.path);
      entry.ourOpens = 0;
      entry.holders = m_finder.FindHolders(port.path);
      entry.scannedAt = entry.checkedAt = now;
    }
  }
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

void HolderCache::BeforeOpen(Port& port) {
  m_entries[port.path].opensBefore = m_finder.OpenCount(port.path);
}

int64_t HolderCache::CountOpens(const std::string& path) {
  // A first count starts the finder's watch: from then on it counts.
  const int64_t opens = m_finder.OpenCount(path);
  return opens >= 0 ? opens : m_finder.OpenCount(path);
}

const std::vector<PortHolder>& HolderCache::Taken(Port& port, bool opened) {
  const int64_t opens = CountOpens(port.path);
  Entry& entry = m_entries[port.path];
  const int64_t now = NowMs();
  // Nobody else opened it since the last look (only our own opens were
  // counted, and ours just now): those seen then are all there can be.
  // Two opens close together may count as one, so ours is counted apart
  // from the rest (BeforeOpen).
  const bool onlyOurs =
      opened && opens >= 0 && entry.opensAtScan >= 0 &&
      entry.opensBefore == entry.opensAtScan + entry.ourOpens &&
      opens == entry.opensBefore + 1;
  entry.opensBefore = -1;
  if (onlyOurs) {
    ++entry.ourOpens;
    std::vector<PortHolder> still;
    for (const PortHolder& holder : entry.holders)
      if (m_finder.StillHolds(holder.pid, port.path)) still.push_back(holder);
    entry.holders = std::move(still);
  } else {
    entry.holders = m_finder.FindHolders(port.path);
    entry.scannedAt = now;
    entry.opensAtScan = opens;
    entry.ourOpens = 0;
  }
  entry.checkedAt = now;
  Note(port, entry);
  return entry.holders;
}

}  // namespace commmgr
