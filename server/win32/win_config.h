// The Windows server's settings file (TOML, commmgr.conf in
// %ProgramData%/QERNSMgr): the Linux daemon's keys where they apply
// (baud, device-baud, ignore, verbose, socket-group: here the group whose
// members may use the pipe, ...) plus two of its own: whether SetupAPI
// finds the modems, and a [[device]] list of COM ports that no driver
// groups:
//
//   setupapi = true                  # the default
//   baud = 115200
//   socket-group = "QERNSMgr Users"  # default: the interactive users
//   [[device]]
//   name = "Bench modem"
//   ports = ["COM5", "COM6"]
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "discovery.h"
#include "options.h"

namespace commmgr {

struct DeviceListEntry {
  std::string name;
  std::vector<std::string> ports;
};

struct WinSettings {
  bool setupApi = true;
  std::vector<DeviceListEntry> devices;
};

// Applies the settings of a config text: the Windows keys into `windows`,
// every other key as the Linux daemon's file does. False with `error`
// ("NAME:LINE: why") on a bad text.
bool ApplyWinConfigText(const std::string& text, const std::string& sourceName,
                        Options* options, WinSettings* windows,
                        std::string* error);

// The [[device]] list as a discovery backend: a device is there while at
// least one of its ports exists. Nothing announces a COM port that comes
// back, so it looks again whenever a client lists the ports (and when a
// port hangs up).
class DeviceListBackend : public DiscoveryBackend {
 public:
  DeviceListBackend(std::vector<DeviceListEntry> devices,
                    std::function<bool(const std::string& port)> present)
      : m_devices(std::move(devices)), m_present(std::move(present)) {}
  const char* name() const override { return "device list"; }
  bool Start(std::string* error) override;
  void Rescan() override;
  bool LooksWhenListed() const override { return true; }

 private:
  std::vector<DeviceListEntry> m_devices;
  std::function<bool(const std::string&)> m_present;
};

}  // namespace commmgr
