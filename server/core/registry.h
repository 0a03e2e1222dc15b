// The devices the daemon serves and their port numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "discovery.h"
#include "enumerate.h"
#include "holder_finder.h"

namespace commmgr {

// Port numbers 0..255, one per interface key and kept for the daemon's
// life: an interface that comes back gets its old number.
class PortNumbers {
 public:
  // -1 when all 256 numbers belong to interfaces that are present.
  int32_t Assign(const std::string& interfaceKey);
  void SetPresent(int32_t number, bool present);

 private:
  struct Slot {
    std::string key;
    bool present = false;
    uint64_t lastUsed = 0;
  };
  std::map<int32_t, Slot> m_slots;
  uint64_t m_clock = 0;
};

struct Port {
  int32_t number = -1;
  std::string key;
  std::string path;
  std::string deviceKey;
  std::string interfaceNumber;  // "02", "" when unknown
  std::string kind;             // which PortOpener opens it ("": serial)
  // Another program was last seen holding the tty (by OPEN or
  // GETPORTSTATE), and who when known: shown by ENUMERATE. holder is the
  // same as text ("pid P comm"), for messages.
  bool heldByOther = false;
  std::vector<PortHolder> holders;
  std::string holder;
};

// What ENUMERATE asks of others: who has a port open (the port table),
// whether a holder seen earlier has ended (the holder finder).
struct EnumerateLooks {
  std::function<bool(int32_t port)> openByClient;
  std::function<bool(int64_t pid)> processEnded;
};

struct Device {
  std::string key;
  std::string name;
  std::vector<int32_t> ports;  // ascending
  int32_t firstPort() const { return ports.empty() ? -1 : ports.front(); }
};

class DeviceRegistry {
 public:
  const Device* FindDevice(const std::string& key) const;
  Port* FindPort(int32_t number);
  const std::map<int32_t, Port>& ports() const { return m_ports; }
  const std::map<std::string, Device>& devices() const { return m_devices; }

  // The device as seen now, without interfaces (or with all of them) it
  // cannot number. Returns the port numbers it gained and lost; the ports
  // lost are returned for the caller to close.
  struct Change {
    std::vector<int32_t> added;
    std::vector<Port> removed;
  };
  Change Update(const ObservedDevice& observed);
  // Removes the device and returns its ports.
  std::vector<Port> Remove(const std::string& key);

  // As the observation would describe the device now (for comparisons).
  ObservedDevice Describe(const std::string& key) const;

  // One entry per device in order of first port, items by port.
  std::vector<EnumEntry> EnumerateEntries(
      const EnumerateLooks& looks = EnumerateLooks()) const;

 private:
  PortNumbers m_numbers;
  std::map<std::string, Device> m_devices;
  std::map<int32_t, Port> m_ports;
};

}  // namespace commmgr
