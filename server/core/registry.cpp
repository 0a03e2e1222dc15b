/*
 * Turns observed devices and their interfaces into numbered ports and lists them for enumeration.
 * Every number in a device's list has its entry in the port map, which the at() lookups rely on.
 * Update compares an observation with what is stored, dropping ports before numbering new ones;
 * Remove drops a whole device. Both tell PortNumbers which numbers are in use, while a number
 * stays tied to its interface key until another interface takes it over.
 */
#include "registry.h"

#include <algorithm>
#include <set>

#include "log.h"

namespace commmgr {

// Looks for the key's own slot, then the lowest number never handed out, then a slot not present.
// The result is not marked present; the caller does that with SetPresent.
int32_t PortNumbers::Assign(const std::string& interfaceKey) {
  for (auto& slot : m_slots) {
    if (slot.second.key == interfaceKey) {
      slot.second.lastUsed = ++m_clock;
      return slot.first;
    }
  }
  for (int32_t number = 0; number <= 255; ++number) {
    if (m_slots.count(number) == 0) {
      m_slots[number] = Slot{interfaceKey, false, ++m_clock};
      return number;
    }
  }
  // All numbers were handed out: take the one whose interface has been
  // away longest.
  Slot* oldest = nullptr;
  int32_t oldestNumber = -1;
  for (auto& slot : m_slots) {
    if (slot.second.present) continue;
    // lastUsed is a counter stamped on assignment, not a time: of absent slots stamped 12 and 40,
    // the one with 12 is taken over.
    if (!oldest || slot.second.lastUsed < oldest->lastUsed) {
      oldest = &slot.second;
      oldestNumber = slot.first;
    }
  }
  if (!oldest) return -1;
  *oldest = Slot{interfaceKey, false, ++m_clock};
  return oldestNumber;
}

void PortNumbers::SetPresent(int32_t number, bool present) {
  auto found = m_slots.find(number);
  if (found != m_slots.end()) found->second.present = present;
}

const Device* DeviceRegistry::FindDevice(const std::string& key) const {
  auto found = m_devices.find(key);
  return found == m_devices.end() ? nullptr : &found->second;
}

Port* DeviceRegistry::FindPort(int32_t number) {
  auto found = m_ports.find(number);
  return found == m_ports.end() ? nullptr : &found->second;
}

DeviceRegistry::Change DeviceRegistry::Update(const ObservedDevice& observed) {
  Change change;
  Device& device = m_devices[observed.key];
  device.key = observed.key;
  device.name = observed.name;

  std::set<std::string> wanted;
  // Key and path are matched as a pair. If key A moves from tty0 to tty1, its port is removed and
  // added again, and since Assign knows A, under the same number in both lists.
  for (const ObservedInterface& interface : observed.interfaces)
    wanted.insert(interface.key + '\n' + interface.path);

  // Ports whose interface went away, or whose tty path changed.
  std::vector<int32_t> kept;
  for (int32_t number : device.ports) {
    Port& port = m_ports[number];
    // A match is also taken out of the set, so what remains afterwards are the interfaces that
    // need a new port.
    if (wanted.erase(port.key + '\n' + port.path) != 0) {
      for (const ObservedInterface& interface : observed.interfaces)
        if (interface.key == port.key) {
          port.interfaceNumber = interface.interfaceNumber;
          port.kind = interface.kind;
        }
      kept.push_back(number);
      continue;
    }
    m_numbers.SetPresent(number, false);
    change.removed.push_back(std::move(port));
    m_ports.erase(number);
  }
  for (const ObservedInterface& interface : observed.interfaces) {
    if (wanted.count(interface.key + '\n' + interface.path) == 0) continue;
    const int32_t number = m_numbers.Assign(interface.key);
    if (number < 0) {
      LOG_WARN("no port number left for %s (%s)", interface.path.c_str(),
               interface.key.c_str());
      continue;
    }
    // Marked at once, so that the next Assign in this loop can't take the number over.
    m_numbers.SetPresent(number, true);
    Port& port = m_ports[number];
    port.number = number;
    port.key = interface.key;
    port.path = interface.path;
    port.deviceKey = observed.key;
    port.interfaceNumber = interface.interfaceNumber;
    port.kind = interface.kind;
    kept.push_back(number);
    change.added.push_back(number);
  }
  std::sort(kept.begin(), kept.end());
  device.ports = kept;
  if (device.ports.empty()) m_devices.erase(observed.key);
  return change;
}

std::vector<Port> DeviceRegistry::Remove(const std::string& key) {
  std::vector<Port> removed;
  auto found = m_devices.find(key);
  if (found == m_devices.end()) return removed;
  for (int32_t number : found->second.ports) {
    m_numbers.SetPresent(number, false);
    removed.push_back(std::move(m_ports[number]));
    m_ports.erase(number);
  }
  m_devices.erase(found);
  return removed;
}

ObservedDevice DeviceRegistry::Describe(const std::string& key) const {
  ObservedDevice described;
  const Device* device = FindDevice(key);
  if (!device) return described;
  described.key = key;
  described.name = device->name;
  for (int32_t number : device->ports) {
    const Port& port = m_ports.at(number);
    described.interfaces.push_back(ObservedInterface{
        port.key, port.path, port.interfaceNumber, port.kind});
  }
  // Ports come in number order, which depends on past assignments; sorting by key makes
  // descriptions comparable.
  std::sort(described.interfaces.begin(), described.interfaces.end(),
            [](const ObservedInterface& a, const ObservedInterface& b) {
              return a.key < b.key;
            });
  return described;
}

namespace {

// "1234 minicom", with control characters shown as '?'.
std::string HolderText(const PortHolder& holder) {
  std::string text = std::to_string(holder.pid);
  if (!holder.comm.empty()) text += " " + holder.comm;
  // The cast matters where char is signed: bytes from 0x80 up would be negative and turn into '?'
  // too.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

// A client's open port comes before a foreign holder. Either look may be empty and is then
// skipped; with no holder known, a held port stays held with an empty holder text.
EnumItem EnumerateItem(const Port& port, const EnumerateLooks& looks) {
  EnumItem item{port.number, port.path, kPortUseFree, port.interfaceNumber, ""};
  if (looks.openByClient && looks.openByClient(port.number)) {
    item.lValue2 = kPortUseClientOpen;
  } else if (port.heldByOther) {
    // A holder seen earlier that has ended no longer holds the port.
    const bool gone = !port.holders.empty() && looks.processEnded &&
                      looks.processEnded(port.holders.front().pid);
    if (!gone) {
      item.lValue2 = kPortUseHeld;
      if (!port.holders.empty()) item.holder = HolderText(port.holders.front());
    }
  }
  return item;
}

}  // namespace

std::vector<EnumEntry> DeviceRegistry::EnumerateEntries(
    const EnumerateLooks& looks) const {
  std::vector<const Device*> order;
  for (const auto& item : m_devices) order.push_back(&item.second);
  // The map is ordered by device key, so a device at port 5 can come before one at port 2.
  std::sort(order.begin(), order.end(), [](const Device* a, const Device* b) {
    return a->firstPort() < b->firstPort();
  });
  std::vector<EnumEntry> entries;
  for (const Device* device : order) {
    EnumEntry entry;
    entry.text = device->name;
    for (int32_t number : device->ports) {
      const Port& port = m_ports.at(number);
      entry.items.push_back(EnumerateItem(port, looks));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace commmgr
