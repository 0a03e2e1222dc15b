// Devices from udev: USB ttys (the tty subsystem) grouped by their parent
// USB device and named from vendor, model and serial, and the AT ports of
// PCIe modems (the wwan subsystem, /dev/wwanNatM) grouped by their PCI
// device.
//
// Which ports are served follows udev properties, the port's own before
// its device's:
//   QERNSMGR_IGNORE=1     never served;
//   QERNSMGR_CLAIM=1      served, even when tagged ID_MM_DEVICE_IGNORE (the
//                         tag that keeps ModemManager away); on a device,
//                         its ports tagged ID_MM_PORT_IGNORE (not AT ports)
//                         stay out;
//   ID_MM_PORT_IGNORE=1, ID_MM_DEVICE_IGNORE=1 on a port nobody claimed:
//                         not served (they mark diagnostics, GPS and
//                         firmware ports).
// A claim pattern (--claim) that matches the tty path or the device name
// counts as the port's own QERNSMGR_CLAIM=1.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fd_backend.h"

struct udev;
struct udev_device;
struct udev_monitor;

namespace commmgr {

class UdevBackend : public FdBackend {
 public:
  explicit UdevBackend(std::vector<std::string> claimPatterns = {},
                       EpollLoop* loop = nullptr);
  ~UdevBackend() override;

  const char* name() const override { return "udev"; }
  int fd() const override;
  void OnReadable() override;
  void Rescan() override {}  // udev reports removals itself

 protected:
  bool Open(std::string* error) override;

 private:
  struct Tty {
    std::string deviceKey;
    std::string deviceName;
    ObservedInterface interface;
    bool modemManagerProbes = false;  // no ID_MM_*_IGNORE hides it
  };

  // Adds, updates or (when not a port for us) forgets one tty device.
  void Consider(struct udev_device* device);
  bool DescribeUsbTty(struct udev_device* device, Tty* tty) const;
  bool DescribeWwanPort(struct udev_device* device, Tty* tty) const;
  bool Served(struct udev_device* port, struct udev_device* parent,
              const Tty& tty) const;
  void PublishTtys();
  // At start-up: ModemManager running beside us probes every port it is
  // not told to leave alone, and then holds it for a while.
  void WarnAboutModemManager() const;

  std::vector<std::string> m_claimPatterns;
  struct udev* m_udev = nullptr;
  struct udev_monitor* m_monitor = nullptr;
  std::map<std::string, Tty> m_ttys;  // by tty syspath
};

// A device name from the udev properties and USB attributes of a tty.
std::string UdevDeviceName(struct udev_device* tty,
                           struct udev_device* usbDevice);

// The pid of a running ModemManager, 0 when there is none.
pid_t FindModemManager();

}  // namespace commmgr
