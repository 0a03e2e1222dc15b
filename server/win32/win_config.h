// The Windows server's settings file (TOML, commmgr.conf in
// %ProgramData%/QERNSMgr): the keys of the Linux daemon that apply here,
// plus the pipe's users and a [[device]] list of COM ports that no driver
// groups:
//
//   baud = 115200
//   verbose = false
//   setupapi = true                 # find USB modems through SetupAPI
//   pipe-users = ["QERNSMgr Users"] # default: the interactive users
//   [[device]]
//   name = "Bench modem"
//   ports = ["COM5", "COM6"]
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery.h"

namespace commmgr {

struct DeviceListEntry {
  std::string name;
  std::vector<std::string> ports;
};

struct WinConfig {
  int32_t baud = 115200;
  bool verbose = false;
  bool setupApi = true;
  std::vector<std::string> pipeUsers;
  std::vector<DeviceListEntry> devices;
};

// Parses the file's text into `config` (keys not given keep their value).
// False with `error` ("line L: ...") on a bad file.
bool ParseWinConfig(const std::string& text, WinConfig* config,
                    std::string* error);

// The [[device]] list as a discovery backend: a device is there while at
// least one of its ports exists. Looks again on Rescan (a port hung up, a
// client lists the ports, the system announced a device change).
class DeviceListBackend : public DiscoveryBackend {
 public:
  DeviceListBackend(std::vector<DeviceListEntry> devices,
                    std::function<bool(const std::string& port)> present)
      : m_devices(std::move(devices)), m_present(std::move(present)) {}
  const char* name() const override { return "device list"; }
  bool Start(std::string* error) override;
  void Rescan() override;

 private:
  std::vector<DeviceListEntry> m_devices;
  std::function<bool(const std::string&)> m_present;
};

}  // namespace commmgr
