/*
 * Compares what the backends see with what the registry serves, and applies a difference once it
 * has held for the settle time. Reconcile notes each difference in m_pending with a deadline, one
 * timer waits for the earliest, and OnSettleTimer passes what is due to ApplyDevice, which updates
 * the registry and calls the delegate. HangUp goes round the wait: it removes the device at once
 * and keeps the dead interface out of Reconcile for a while.
 */
#include "device_tracker.h"

#include <algorithm>
#include <set>

#include "log.h"
#include "protocol/wire_words.h"

namespace commmgr {
namespace {

// The path is part of the id, so a hung-up interface that returns under another path is not
// ignored.
std::string InterfaceId(const ObservedInterface& interface) {
  return interface.key + '\n' + interface.path;
}

std::string PortList(const std::vector<int32_t>& ports) {
  std::string text;
  for (int32_t number : ports) {
    if (!text.empty()) text += ",";
    text += std::to_string(number);
  }
  return text;
}

}  // namespace

DeviceTracker::DeviceTracker(Loop& loop, const Options& options,
                             Delegate delegate)
    : m_loop(loop), m_options(options), m_delegate(std::move(delegate)) {}

DeviceTracker::~DeviceTracker() { Stop(); }

void DeviceTracker::AddBackend(std::unique_ptr<DiscoveryBackend> backend) {
  m_backends.push_back(std::move(backend));
}

bool DeviceTracker::Start(std::string* error) {
  for (auto& backend : m_backends) {
    backend->SetIgnorePatterns(m_options.ignorePatterns);
    // Set before the backend starts, so one that publishes while starting already reaches
    // Reconcile.
    backend->SetChangeCallback([this] { Reconcile(); });
    std::string why;
    if (!backend->Start(&why)) {
      *error = std::string(backend->name()) + " backend: " + why;
      return false;
    }
    LOG_INFO("%s backend started", backend->name());
  }
  // What is there at start has settled long ago: serve it at once.
  Reconcile();
  // A deadline of 0 has long passed, so the direct call below applies everything pending; with
  // nothing left, it also clears the timer Reconcile armed.
  for (auto& item : m_pending) item.second.deadline = 0;
  OnSettleTimer();
  return true;
}

void DeviceTracker::Stop() {
  // Backends stop first, so none can call Reconcile and arm a timer after the timers are dropped.
  for (auto& backend : m_backends) backend->Stop();
  m_backends.clear();
  m_settleTimer.Reset();
  m_otherTimers.clear();
}

void DeviceTracker::KeepTimer(Timer timer) {
  m_otherTimers.erase(std::remove_if(m_otherTimers.begin(), m_otherTimers.end(),
                                     [](const Timer& kept) { return !kept; }),
                      m_otherTimers.end());
  m_otherTimers.push_back(std::move(timer));
}

void DeviceTracker::LookBeforeListing() {
  for (auto& backend : m_backends)
    if (backend->LooksWhenListed()) backend->Rescan();
}

void DeviceTracker::HangUp(int32_t number, const std::string& why) {
  Port* port = m_registry.FindPort(number);
  if (!port) return;
  LOG_WARN("port %d (%s) hung up (%s): its device counts as pulled out", number,
           port->path.c_str(), why.c_str());
  // A settle time of 200 ms gives 1000, one of 500 ms gives 1500. The timer makes Reconcile run
  // when that time is up even if no backend reports anything.
  const int64_t forget = std::max<int64_t>(1000, 3 * m_options.settleMs);
  // Must be in place before the Reconcile below, which would otherwise find the interface still
  // listed and queue it for insertion again.
  m_suppressed[port->key + '\n' + port->path] = NowMs() + forget;
  KeepTimer(m_loop.StartTimer(forget, [this] { Reconcile(); }));
  RemoveDevice(port->deviceKey, "a port hung up");
  // A hung-up tty leaves a dangling link behind, which inotify does not
  // report: look again once the device has had time to go.
  KeepTimer(m_loop.StartTimer(m_options.settleMs / 2, [this] {
    for (auto& backend : m_backends) backend->Rescan();
  }));
  Reconcile();
}

Observation DeviceTracker::MergedObservation() const {
  Observation merged;
  for (const auto& backend : m_backends)
    for (const auto& item : backend->current())
      merged[item.first] = item.second;
  return merged;
}

ObservedDevice DeviceTracker::WithoutSuppressed(
    const ObservedDevice& device) const {
  ObservedDevice kept = device;
  kept.interfaces.clear();
  for (const ObservedInterface& interface : device.interfaces)
    if (m_suppressed.count(InterfaceId(interface)) == 0)
      kept.interfaces.push_back(interface);
  // The same empty value Reconcile uses for a device no backend sees, so both count as gone.
  if (kept.interfaces.empty()) return ObservedDevice();
  return kept;
}

void DeviceTracker::Reconcile() {
  const Observation merged = MergedObservation();
  // A hung-up interface counts again once it has been seen to go.
  std::set<std::string> stillSeen;
  for (const auto& item : merged)
    for (const ObservedInterface& interface : item.second.interfaces)
      stillSeen.insert(InterfaceId(interface));
  const int64_t now = NowMs();
  for (auto it = m_suppressed.begin(); it != m_suppressed.end();) {
    if (stillSeen.count(it->first) && it->second > now)
      ++it;
    else
      it = m_suppressed.erase(it);
  }

  // Registry keys bring in served devices that vanished; pending keys bring in those that vanished
  // before they were ever served, whose entry must be corrected.
  std::set<std::string> keys;
  for (const auto& item : merged) keys.insert(item.first);
  for (const auto& item : m_registry.devices()) keys.insert(item.first);
  for (const auto& item : m_pending) keys.insert(item.first);

  for (const std::string& key : keys) {
    auto seenAt = merged.find(key);
    const ObservedDevice seen = seenAt == merged.end()
                                    ? ObservedDevice()
                                    : WithoutSuppressed(seenAt->second);
    ObservedDevice served = m_registry.Describe(key);
    // Back to what is served within the settle time: the change is forgotten and clients hear
    // nothing.
    if (seen == served) {
      m_pending.erase(key);
      continue;
    }
    auto pending = m_pending.find(key);
    // An unchanged sighting keeps its deadline, or frequent calls would keep putting it off. With
    // a settle time of 500, a device first seen at 1000 is due at 1500; a second interface at 1200
    // moves that to 1700.
    if (pending != m_pending.end() && pending->second.seen == seen) continue;
    // Changed again: the settle time starts over.
    m_pending[key] = PendingDevice{now + m_options.settleMs, seen};
  }
  ArmSettleTimer();
}

void DeviceTracker::ArmSettleTimer() {
  if (m_pending.empty()) {
    m_settleTimer.Reset();
    return;
  }
  int64_t first = m_pending.begin()->second.deadline;
  for (const auto& item : m_pending)
    first = std::min(first, item.second.deadline);
  if (m_settleTimer && m_settleTimerAt == first) return;
  m_settleTimerAt = first;
  m_settleTimer =
      m_loop.StartTimer(first - NowMs(), [this] { OnSettleTimer(); });
}

void DeviceTracker::OnSettleTimer() {
  const int64_t now = NowMs();
  std::vector<std::pair<std::string, ObservedDevice>> due;
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    if (it->second.deadline <= now) {
      // Taken out of m_pending before anything is applied, so delegate calls cannot upset this
      // walk.
      due.emplace_back(it->first, std::move(it->second.seen));
      it = m_pending.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& item : due) ApplyDevice(item.first, item.second);
  ArmSettleTimer();
}

void DeviceTracker::ApplyDevice(const std::string& key,
                                const ObservedDevice& seen) {
  if (seen.interfaces.empty()) {
    RemoveDevice(key, "removed");
    return;
  }
  const Device* before = m_registry.FindDevice(key);
  const bool wasServed = before != nullptr;
  // Copied now, as the pull-out broadcast needs it when Update has removed the device.
  const int32_t firstBefore = before ? before->firstPort() : -1;
  DeviceRegistry::Change change = m_registry.Update(seen);
  for (const Port& port : change.removed) {
    LOG_INFO("port %d (%s) of %s went away", port.number, port.path.c_str(),
             seen.name.c_str());
    m_delegate.releasePort(port, "its interface went away");
  }
  const Device* device = m_registry.FindDevice(key);
  if (!device) {
    if (wasServed) m_delegate.broadcast(firstBefore, QERN_EVENT_PULLOUT);
    return;
  }
  // A device that stays but only lost interfaces sends no event; its ports were released above.
  if (change.added.empty()) return;
  LOG_INFO("device \"%s\" %s: ports %s", device->name.c_str(),
           wasServed ? "gained interfaces" : "inserted",
           PortList(device->ports).c_str());
  for (int32_t number : change.added)
    LOG_INFO("  port %d: %s", number,
             m_registry.FindPort(number)->path.c_str());
  // Also for interfaces that came late: clients list the ports again.
  m_delegate.broadcast(device->firstPort(), QERN_EVENT_INSERT);
}

void DeviceTracker::RemoveDevice(const std::string& key,
                                 const std::string& reason) {
  const Device* device = m_registry.FindDevice(key);
  if (!device) return;
  // Name and first port are copied because the log line and the broadcast need them after Remove.
  // Ports are released before clients hear of the pull-out.
  const std::string name = device->name;
  const int32_t firstPort = device->firstPort();
  std::vector<Port> ports = m_registry.Remove(key);
  for (const Port& port : ports)
    m_delegate.releasePort(port, "its device went away");
  LOG_INFO("device \"%s\" pulled out (%s): first port %d", name.c_str(),
           reason.c_str(), firstPort);
  m_delegate.broadcast(firstPort, QERN_EVENT_PULLOUT);
}

}  // namespace commmgr
