/*
 * Builds and publishes what a discovery backend sees. A backend groups its interfaces with
 * AddToObservation and passes the result to Publish, which filters it and calls back only when the
 * outcome differs from the last one.
 */
#include "discovery.h"

#include <algorithm>

#include "options.h"

namespace commmgr {

void AddToObservation(Observation& observation, const std::string& deviceKey,
                      const std::string& deviceName,
                      const ObservedInterface& observed) {
  ObservedDevice& device = observation[deviceKey];
  device.key = deviceKey;
  if (device.name.empty()) device.name = deviceName;
  // Order by key makes two looks at the same interfaces compare equal, whatever order they were
  // found in, as long as their keys differ.
  auto at = std::lower_bound(
      device.interfaces.begin(), device.interfaces.end(), observed,
      [](const ObservedInterface& a, const ObservedInterface& b) {
        return a.key < b.key;
      });
  device.interfaces.insert(at, observed);
}

bool DiscoveryBackend::IgnoredByPattern(const std::string& path,
                                        const std::string& deviceName) const {
  return MatchesAny(m_ignorePatterns, path, deviceName);
}

void DiscoveryBackend::Publish(Observation next) {
  for (auto device = next.begin(); device != next.end();) {
    std::vector<ObservedInterface>& interfaces = device->second.interfaces;
    interfaces.erase(std::remove_if(interfaces.begin(), interfaces.end(),
                                    [&](const ObservedInterface& interface) {
                                      return IgnoredByPattern(
                                          interface.path, device->second.name);
                                    }),
                     interfaces.end());
    // A device left without interfaces is dropped whole, so ignoring its last one looks like its
    // removal.
    device = interfaces.empty() ? next.erase(device) : std::next(device);
  }
  if (next == m_current) return;
  // Stored before the callback runs, since the callback reads it through current().
  m_current = std::move(next);
  if (m_onChange) m_onChange();
}

}  // namespace commmgr
