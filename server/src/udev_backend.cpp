/*
 * Keeps a map of the USB ttys udev knows and publishes the whole set after the start scan and
 * after each batch of events. Start opens the monitor, scans the present ttys and publishes; from
 * then on OnReadable must run when fd() becomes readable. Both paths send devices through
 * Consider, which decides whether a tty belongs in the map and builds its keys, while removals are
 * erased directly. Keys come from the place in the USB tree, names from udev properties and USB
 * attributes.
 */
#include "udev_backend.h"

#include <libudev.h>

#include <cstring>

#include "log.h"

namespace commmgr {
namespace {

// A missing property arrives as null and counts as not set, as does any value other than these
// two.
bool IsSet(const char* value) {
  return value && (strcmp(value, "1") == 0 || strcmp(value, "true") == 0);
}

// The device-wide tag may sit on the tty or on its USB parent, so both are asked; the port tag is
// read from the tty alone.
bool Ignored(struct udev_device* tty, struct udev_device* usbDevice) {
  return IsSet(udev_device_get_property_value(tty, "ID_MM_PORT_IGNORE")) ||
         IsSet(udev_device_get_property_value(tty, "ID_MM_DEVICE_IGNORE")) ||
         IsSet(
             udev_device_get_property_value(usbDevice, "ID_MM_DEVICE_IGNORE"));
}

// udev's ID_VENDOR / ID_MODEL carry '_' for blanks.
std::string Unescaped(const char* value) {
  // Underscores that belong to the name are turned too: "USB_UART" and "USB UART" end up the same.
  std::string text = value ? value : "";
  for (char& c : text)
    if (c == '_') c = ' ';
  return text;
}

// First of: the hardware database name, udev's id, the USB attribute.
std::string Pick(struct udev_device* tty, struct udev_device* usbDevice,
                 const char* databaseKey, const char* idKey,
                 const char* attribute) {
  // The tty is exhausted before its USB device is asked, so the tty's `idKey` value wins over a
  // database name found only on the USB device.
  for (struct udev_device* device : {tty, usbDevice}) {
    if (databaseKey) {
      // Database names are taken as they stand; only udev's ids go through Unescaped.
      const char* value = udev_device_get_property_value(device, databaseKey);
      if (value && *value) return value;
    }
    const char* value = udev_device_get_property_value(device, idKey);
    if (value && *value) return Unescaped(value);
  }
  const char* value = udev_device_get_sysattr_value(usbDevice, attribute);
  return value ? value : "";
}

void AppendWord(std::string& text, const std::string& word) {
  if (word.empty()) return;
  if (!text.empty()) text += ' ';
  text += word;
}

}  // namespace

// Joins vendor, model and serial, leaving out what is unknown: "Acme", "" and "A1" give "Acme A1".
std::string UdevDeviceName(struct udev_device* tty,
                           struct udev_device* usbDevice) {
  std::string name;
  AppendWord(name, Pick(tty, usbDevice, "ID_VENDOR_FROM_DATABASE", "ID_VENDOR",
                        "manufacturer"));
  AppendWord(name, Pick(tty, usbDevice, "ID_MODEL_FROM_DATABASE", "ID_MODEL",
                        "product"));
  // The null database key skips that lookup.
  AppendWord(name, Pick(tty, usbDevice, nullptr, "ID_SERIAL_SHORT", "serial"));
  // The kernel's name for the USB device, such as "1-2", stands in so that the name is not empty.
  if (name.empty()) name = udev_device_get_sysname(usbDevice);
  return name;
}

UdevBackend::UdevBackend() = default;

// Also cleans up after a Start that failed halfway, as each pointer is null until its object
// exists.
UdevBackend::~UdevBackend() {
  if (m_monitor) udev_monitor_unref(m_monitor);
  if (m_udev) udev_unref(m_udev);
}

int UdevBackend::fd() const {
  return m_monitor ? udev_monitor_get_fd(m_monitor) : -1;
}

bool UdevBackend::Start(std::string* error) {
  m_udev = udev_new();
  if (!m_udev) {
    *error = "udev_new failed";
    return false;
  }
  // The "udev" source reports a device after the udev rules have run, so the properties read in
  // Consider are there; the "kernel" source would be too early.
  m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
  // The filter is added before receiving is enabled, since it is installed at that point.
  if (!m_monitor ||
      udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "tty",
                                                      nullptr) < 0 ||
      udev_monitor_enable_receiving(m_monitor) < 0) {
    *error = "cannot start the udev monitor";
    return false;
  }
  // The monitor runs first: a device added during the scan is reported by
  // it (Consider() of a known tty changes nothing).
  struct udev_enumerate* scan = udev_enumerate_new(m_udev);
  udev_enumerate_add_match_subsystem(scan, "tty");
  udev_enumerate_scan_devices(scan);
  struct udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan)) {
    struct udev_device* device =
        udev_device_new_from_syspath(m_udev, udev_list_entry_get_name(entry));
    // A device unplugged between the scan and this lookup gives null.
    if (!device) continue;
    Consider(device);
    udev_device_unref(device);
  }
  udev_enumerate_unref(scan);
  PublishTtys();
  return true;
}

void UdevBackend::OnReadable() {
  // The monitor socket is non-blocking, so the loop ends when the queue is empty, and a burst of
  // events leads to a single publish.
  while (struct udev_device* device = udev_monitor_receive_device(m_monitor)) {
    const char* action = udev_device_get_action(device);
    const char* syspath = udev_device_get_syspath(device);
    LOG_DEBUG("udev %s %s", action ? action : "?", syspath ? syspath : "?");
    // Erased by syspath without Consider, because the parents of a removed device may no longer be
    // found. Any other action, "change" included, is judged afresh.
    if (action && strcmp(action, "remove") == 0) {
      if (syspath) m_ttys.erase(syspath);
    } else {
      Consider(device);
    }
    udev_device_unref(device);
  }
  PublishTtys();
}

void UdevBackend::Consider(struct udev_device* device) {
  const char* syspath = udev_device_get_syspath(device);
  if (!syspath) return;
  const char* devnode = udev_device_get_devnode(device);
  // Parents are owned by `device`: they get no unref of their own and are valid only as long as it
  // is.
  struct udev_device* usbDevice = udev_device_get_parent_with_subsystem_devtype(
      device, "usb", "usb_device");
  // Only USB ttys: the built-in serial ports are listed whether or not
  // anything is attached to them.
  if (!devnode || !usbDevice || Ignored(device, usbDevice)) {
    // A tty that was listed can become ignored through a later event, so it has to be taken out,
    // not just skipped.
    m_ttys.erase(syspath);
    return;
  }
  struct udev_device* usbInterface =
      udev_device_get_parent_with_subsystem_devtype(device, "usb",
                                                    "usb_interface");
  // The interface's place in the USB tree, plus the usb-serial port
  // number for interfaces with several ttys: the same after a replug into
  // the same socket, whatever ttyUSBn the kernel picks this time.
  std::string key = usbInterface ? udev_device_get_syspath(usbInterface)
                                 : std::string(syspath);
  // An interface at .../1-2:1.0 gives the key ".../1-2:1.0:0" for port 0 and ".../1-2:1.0:1" for
  // port 1. Ttys without the attribute use 0.
  struct udev_device* parent = udev_device_get_parent(device);
  const char* portNumber =
      parent ? udev_device_get_sysattr_value(parent, "port_number") : nullptr;
  key += ":";
  key += portNumber ? portNumber : "0";

  Tty tty;
  // All ttys of one USB device share this key, which is what groups them.
  tty.deviceKey = std::string("udev:") + udev_device_get_syspath(usbDevice);
  tty.deviceName = UdevDeviceName(device, usbDevice);
  tty.interface = ObservedInterface{"udev:" + key, devnode};
  m_ttys[syspath] = std::move(tty);
}

// Builds a full snapshot, not a difference, so a tty missing from the map is missing from the
// observation. An empty map is published as well.
void UdevBackend::PublishTtys() {
  Observation next;
  for (const auto& item : m_ttys)
    AddToObservation(next, item.second.deviceKey, item.second.deviceName,
                     item.second.interface);
  Publish(std::move(next));
}

}  // namespace commmgr
