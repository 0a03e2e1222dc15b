/*
 * Collects tty interfaces under their device and stores a finished observation only when it
 * differs from the last one.
 */
#include "discovery.h"

#include <algorithm>

namespace commmgr {

void AddToObservation(Observation& observation, const std::string& deviceKey,
                      const std::string& deviceName,
                      const ObservedInterface& interface) {
  ObservedDevice& device = observation[deviceKey];
  device.key = deviceKey;
  // The first non-empty name stays, whatever later interfaces bring.
  if (device.name.empty()) device.name = deviceName;
  auto at = std::lower_bound(
      device.interfaces.begin(), device.interfaces.end(), interface,
      [](const ObservedInterface& a, const ObservedInterface& b) {
        return a.key < b.key;
      });
  device.interfaces.insert(at, interface);
}

void DiscoveryBackend::Publish(Observation next) {
  if (next == m_current) return;
  // Stored before the callback runs, so a callback that reads current() sees the new state.
  m_current = std::move(next);
  if (m_onChange) m_onChange();
}

}  // namespace commmgr
