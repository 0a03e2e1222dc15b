// What a discovery backend sees: devices, each a group of tty interfaces.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace commmgr {

struct ObservedInterface {
  std::string key;   // stable for the interface (e.g. its by-id link name)
  std::string path;  // the tty to open
  std::string interfaceNumber = "";  // USB interface: two hex digits
  bool operator==(const ObservedInterface& other) const {
    return key == other.key && path == other.path &&
           interfaceNumber == other.interfaceNumber;
  }
};

struct ObservedDevice {
  std::string key;   // stable for the device, unique across backends
  std::string name;  // what ENUMERATE shows
  std::vector<ObservedInterface> interfaces;  // sorted by key
  bool operator==(const ObservedDevice& other) const {
    return key == other.key && name == other.name &&
           interfaces == other.interfaces;
  }
};

using Observation = std::map<std::string, ObservedDevice>;

// Groups interfaces into devices (interfaces sorted by key).
void AddToObservation(Observation& observation, const std::string& deviceKey,
                      const std::string& deviceName,
                      const ObservedInterface& interface);

// A source of devices. Start() begins watching before it first looks, so no
// change is missed; afterwards OnReadable() runs whenever fd() is readable.
// Both call the change callback when the observation changed.
class DiscoveryBackend {
 public:
  virtual ~DiscoveryBackend() = default;
  virtual const char* name() const = 0;
  virtual bool Start(std::string* error) = 0;
  virtual int fd() const = 0;
  virtual void OnReadable() = 0;
  // Looks again (a tty hung up: is its device still there?).
  virtual void Rescan() = 0;

  const Observation& current() const { return m_current; }
  // Interfaces whose tty path or device name matches one of these globs
  // are never published.
  void SetIgnorePatterns(std::vector<std::string> patterns) {
    m_ignorePatterns = std::move(patterns);
  }
  void SetChangeCallback(std::function<void()> callback) {
    m_onChange = std::move(callback);
  }

 protected:
  // Replaces the observation (without ignored interfaces); calls back when
  // it differs.
  void Publish(Observation next);
  bool IgnoredByPattern(const std::string& path,
                        const std::string& deviceName) const;

 private:
  Observation m_current;
  std::vector<std::string> m_ignorePatterns;
  std::function<void()> m_onChange;
};

}  // namespace commmgr
