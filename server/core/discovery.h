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
  // Which PortOpener opens it: "" for the platform's serial ports.
  std::string kind = "";
  bool operator==(const ObservedInterface& other) const {
    return key == other.key && path == other.path &&
           interfaceNumber == other.interfaceNumber && kind == other.kind;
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
                      const ObservedInterface& observed);

// A source of devices (udev, a watched link directory, SetupAPI, a table
// of network ports). Start() begins watching before it first looks, so no
// change is missed; what it watches it registers with its own loop (an
// OS loop's watch, kept as a LoopHandle) and drops in Stop() or its
// destructor. Whenever the observation changed it calls Publish(), which
// calls the change callback. All on the loop thread.
class DiscoveryBackend {
 public:
  virtual ~DiscoveryBackend() = default;
  virtual const char* name() const = 0;
  virtual bool Start(std::string* error) = 0;
  // Stops watching; no change callback after.
  virtual void Stop() {}
  // Looks again (a port hung up: is its device still there?).
  virtual void Rescan() = 0;
  // True for a backend that nothing tells of arrivals (a fixed list of
  // ports): it looks again whenever a client lists the ports.
  virtual bool LooksWhenListed() const { return false; }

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
