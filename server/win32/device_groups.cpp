/*
 * Turns a flat list of serial interface records into devices with their ports.
 * GroupSerialInterfaces picks a key for each record, the parent's instance id for a composite
 * device or else its own, and AddToObservation merges records that share a key. The helpers
 * extract the interface number, the serial number and a display name from Windows id strings and
 * keep no state.
 */
#include "device_groups.h"

#include <cctype>
#include <cstdio>

namespace commmgr {
namespace {

// The cast matters: toupper is undefined for a negative char, which a non-ASCII byte can be.
std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "Acme AT Port (COM7)" -> "Acme AT Port"
std::string WithoutPortName(const std::string& name, const std::string& port) {
  const std::string suffix = " (" + port + ")";
  // Strictly longer, so a name that consists of the suffix alone is not cut down to nothing.
  if (name.size() > suffix.size() &&
      Upper(name.substr(name.size() - suffix.size())) == Upper(suffix))
    return name.substr(0, name.size() - suffix.size());
  return name;
}

std::string DeviceNameOf(const SerialInterfaceRecord& record, bool composite) {
  std::string name;
  if (composite)
    name = !record.parentBusDescription.empty() ? record.parentBusDescription
                                                : record.parentDescription;
  if (name.empty()) name = record.busDescription;
  if (name.empty())
    name = WithoutPortName(record.friendlyName, record.portName);
  if (name.empty()) name = record.portName;
  // For a composite device the serial is in the parent's id; the interface's own id may end in a
  // made-up part such as "6&2C1B8E7&0&0002".
  const std::string serial =
      UsbSerialOf(composite ? record.parentInstanceId : record.instanceId);
  if (!serial.empty()) name += " " + serial;
  return name;
}

}  // namespace

std::string InterfaceNumberOf(const std::vector<std::string>& hardwareIds) {
  for (const std::string& id : hardwareIds) {
    const std::string upper = Upper(id);
    const size_t at = upper.find("&MI_");
    // Makes sure both digits exist before they are read. In "USB\VID_1E0E&PID_9001&MI_02" the
    // match is at 21 and the size is 27, so 21 + 6 just fits.
    if (at == std::string::npos || at + 6 > upper.size()) continue;
    if (IsHex(upper[at + 4]) && IsHex(upper[at + 5]))
      return upper.substr(at + 4, 2);
  }
  return "";
}

std::string UsbSerialOf(const std::string& instanceId) {
  if (Upper(instanceId).rfind("USB\\", 0) != 0) return "";
  const size_t slash = instanceId.find_last_of('\\');
  if (slash == std::string::npos || slash + 1 >= instanceId.size()) return "";
  const std::string last = instanceId.substr(slash + 1);
  // A made-up id ("6&2C1B8E7&0&0002") is no serial number.
  if (last.find('&') != std::string::npos) return "";
  // Blanks, control characters and non-ASCII bytes rule the serial out, since it goes into the
  // display name.
  for (char c : last)
    if (c < 0x21 || c > 0x7e) return "";
  return last;
}

Observation GroupSerialInterfaces(
    const std::vector<SerialInterfaceRecord>& records) {
  Observation observation;
  for (const SerialInterfaceRecord& record : records) {
    if (record.portName.empty()) continue;
    const std::string number = InterfaceNumberOf(record.hardwareIds);
    // An interface of a composite device belongs to its parent.
    const bool composite = !number.empty() && !record.parentInstanceId.empty();
    // Upper case keeps interfaces together when their ids differ only in case. A port COM7 on
    // interface 02 gets this key followed by ":if02:COM7".
    const std::string deviceKey =
        "setupapi:" +
        Upper(composite ? record.parentInstanceId : record.instanceId);
    ObservedInterface port;
    port.path = record.portName;
    port.interfaceNumber = number;
    // Sorted by interface number, then by port name (the order of the
    // Linux daemon's by-id names, which carry "-ifNN").
    port.key = deviceKey + ":if" + (number.empty() ? "--" : number) + ":" +
               Upper(record.portName);
    AddToObservation(observation, deviceKey, DeviceNameOf(record, composite),
                     port);
  }
  return observation;
}

}  // namespace commmgr
