// The few core functions the Windows server needs until it is built on the
// shared core library (which then provides them instead of this file).
#include <algorithm>
#include <chrono>

#include "discovery.h"
#include "holder_finder.h"
#include "loop.h"
#include "port_io.h"

namespace commmgr {

// A steady clock with no fixed origin: good for intervals and timers, not comparable with the time
// since 1970 in frame stamps.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string PortOpenFailureText(const std::string& path, int32_t baud,
                                const PortOpenFailure& failure) {
  // The separator is part of this string, so a failure without system text leaves no dangling
  // colon.
  const std::string system =
      failure.systemText.empty() ? "" : ": " + failure.systemText;
  switch (failure.error) {
    case PortOpenError::kNone:
      return "";
    case PortOpenError::kHeld:
      return path + " is held by another program";
    case PortOpenError::kCannotOpen:
      return "cannot open " + path + system;
    case PortOpenError::kCannotLock:
      return "cannot lock " + path + system;
    case PortOpenError::kNotATty:
      return path + " is not a tty" + system;
    case PortOpenError::kUnsupportedBaud:
      return "unsupported baud rate " + std::to_string(baud);
    case PortOpenError::kCannotConfigure:
      return "cannot set raw mode on " + path + system;
  }
  // The switch has no default, which lets a compiler warn about an unhandled enumerator; this line
  // covers a value outside the enum.
  return "cannot open " + path;
}

// Names the first holder and only hints at the rest: pid 412 "modemd" plus one more gives "pid 412
// modemd, ...".
std::string DescribeHolders(const std::vector<PortHolder>& holders) {
  if (holders.empty()) return "";
  std::string text = "pid " + std::to_string(holders.front().pid);
  if (!holders.front().comm.empty()) text += " " + holders.front().comm;
  if (holders.size() > 1) text += ", ...";
  return text;
}

// The first interface creates the device entry, and the first non-empty name is kept. Insertion at
// the lower bound keeps interfaces sorted by key, so discovery order does not look like a change
// to Publish. An equal key is inserted again, not merged.
void AddToObservation(Observation& observation, const std::string& deviceKey,
                      const std::string& deviceName,
                      const ObservedInterface& iface) {
  ObservedDevice& device = observation[deviceKey];
  device.key = deviceKey;
  if (device.name.empty()) device.name = deviceName;
  auto at = std::lower_bound(
      device.interfaces.begin(), device.interfaces.end(), iface,
      [](const ObservedInterface& a, const ObservedInterface& b) {
        return a.key < b.key;
      });
  device.interfaces.insert(at, iface);
}

// No pattern is applied here, so nothing is ignored.
bool DiscoveryBackend::IgnoredByPattern(const std::string&,
                                        const std::string&) const {
  return false;
}

// The new state is stored before the callback runs, so a handler that reads it sees the new one.
void DiscoveryBackend::Publish(Observation next) {
  if (next == m_current) return;
  m_current = std::move(next);
  if (m_onChange) m_onChange();
}

}  // namespace commmgr
