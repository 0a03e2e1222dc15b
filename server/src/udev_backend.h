// Devices from udev: the tty subsystem, interfaces grouped by their parent
// USB device, named from vendor, model and serial. Ports that udev tags
// ID_MM_PORT_IGNORE or ID_MM_DEVICE_IGNORE are left alone.
#pragma once

#include <map>
#include <string>

#include "discovery.h"

struct udev;
struct udev_device;
struct udev_monitor;

namespace commmgr {

class UdevBackend : public DiscoveryBackend {
 public:
  UdevBackend();
  ~UdevBackend() override;

  const char* name() const override { return "udev"; }
  bool Start(std::string* error) override;
  int fd() const override;
  void OnReadable() override;
  void Rescan() override {}  // udev reports removals itself

 private:
  struct Tty {
    std::string deviceKey;
    std::string deviceName;
    ObservedInterface interface;
  };

  // Adds, updates or (when not a port for us) forgets one tty device.
  void Consider(struct udev_device* device);
  void PublishTtys();

  struct udev* m_udev = nullptr;
  struct udev_monitor* m_monitor = nullptr;
  std::map<std::string, Tty> m_ttys;  // by tty syspath
};

// A device name from the udev properties and USB attributes of a tty.
std::string UdevDeviceName(struct udev_device* tty,
                           struct udev_device* usbDevice);

}  // namespace commmgr
