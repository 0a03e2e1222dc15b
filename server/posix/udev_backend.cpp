/*
 * Keeps a table of the USB serial ttys and wwan AT ports that the daemon should serve, and
 * publishes it as an Observation. Open starts the udev monitor, fills the table from a scan and
 * publishes once; after that OnReadable applies each batch of monitor events and publishes again.
 * Both send devices through Consider, which describes the port, weighs its udev tags and claim
 * patterns, and then stores or erases its entry in m_ttys. That map, keyed by syspath, is the
 * state that the scan, the events, the ModemManager warning and the publishing share.
 */
#include "udev_backend.h"

#include <dirent.h>
#include <fnmatch.h>
#include <libudev.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "options.h"
#include "proc_name.h"

namespace commmgr {
namespace {

// Only the exact values "1" and "true" count; "yes", "True" or a missing property leave the tag
// unset.
bool IsSet(const char* value) {
  return value && (strcmp(value, "1") == 0 || strcmp(value, "true") == 0);
}

bool Tagged(struct udev_device* device, const char* property) {
  return device && IsSet(udev_device_get_property_value(device, property));
}

// The udev tags that decide whether a port is served.
struct Tags {
  bool ownIgnore = false;           // QERNSMGR_IGNORE
  bool ownClaim = false;            // QERNSMGR_CLAIM
  bool modemManagerIgnore = false;  // ID_MM_PORT_IGNORE, ID_MM_DEVICE_IGNORE
  // Kept apart because a claim on the whole device overrides ID_MM_DEVICE_IGNORE but not a mark on
  // the single port.
  bool modemManagerPortIgnore = false;  // ID_MM_PORT_IGNORE alone
};

Tags TagsOf(struct udev_device* device) {
  Tags tags;
  tags.ownIgnore = Tagged(device, "QERNSMGR_IGNORE");
  tags.ownClaim = Tagged(device, "QERNSMGR_CLAIM");
  tags.modemManagerPortIgnore = Tagged(device, "ID_MM_PORT_IGNORE");
  tags.modemManagerIgnore =
      tags.modemManagerPortIgnore || Tagged(device, "ID_MM_DEVICE_IGNORE");
  return tags;
}

// The first rule that applies wins, and the port's own tags come before its device's. A port with
// QERNSMGR_CLAIM is served even when its device has QERNSMGR_IGNORE, while a port with
// QERNSMGR_IGNORE stays out even when a pattern claims it. With no tag of ours and no pattern, any
// ModemManager ignore mark on either of them keeps the port out.
bool ServedByTags(const Tags& port, const Tags& device, bool claimedByPattern) {
  if (port.ownIgnore) return false;
  if (port.ownClaim || claimedByPattern) return true;
  if (device.ownIgnore) return false;
  // With QERNSMGR_CLAIM=1 and ID_MM_DEVICE_IGNORE=1 on the device, its ports are served, except
  // one that also carries ID_MM_PORT_IGNORE.
  if (device.ownClaim) return !port.modemManagerPortIgnore;
  return !port.modemManagerIgnore && !device.modemManagerIgnore;
}

// "02" from udev's ID_USB_INTERFACE_NUM, else from the interface's
// bInterfaceNumber; "" when neither is two hex digits.
std::string InterfaceNumber(struct udev_device* tty,
                            struct udev_device* usbInterface) {
  const char* value =
      udev_device_get_property_value(tty, "ID_USB_INTERFACE_NUM");
  // The attribute is read only when the property is missing or empty; a malformed property is not
  // replaced by it and gives "".
  if ((!value || !*value) && usbInterface)
    value = udev_device_get_sysattr_value(usbInterface, "bInterfaceNumber");
  if (!value || strlen(value) != 2 ||
      !isxdigit(static_cast<unsigned char>(value[0])) ||
      !isxdigit(static_cast<unsigned char>(value[1])))
    return "";
  std::string number = value;
  // Lower case makes "0A" and "0a" the same interface.
  for (char& c : number)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return number;
}

// The device a wwan port belongs to: its PCI (or USB) device, else the
// wwan device above it.
struct udev_device* WwanPhysicalDevice(struct udev_device* port) {
  // A usb_interface on the way up is passed over, since only the whole device ties the ports of
  // one modem together. The parents are borrowed from the port's udev_device: they are not
  // unreferenced here and must not be used after it is released.
  for (struct udev_device* parent = udev_device_get_parent(port); parent;
       parent = udev_device_get_parent(parent)) {
    const char* subsystem = udev_device_get_subsystem(parent);
    const char* type = udev_device_get_devtype(parent);
    if (subsystem && strcmp(subsystem, "pci") == 0) return parent;
    if (subsystem && strcmp(subsystem, "usb") == 0 && type &&
        strcmp(type, "usb_device") == 0)
      return parent;
  }
  return udev_device_get_parent(port);
}

// "at0" from "wwan0at0": the port's place on its modem, whatever number
// the kernel gave the modem this time.
std::string WwanPortName(const std::string& sysname) {
  // The name must begin with "wwan", as substr throws when the start lies past the end;
  // DescribeWwanPort's fnmatch sees to that. For "wwan12at1" the index moves from 4 to 6 and "at1"
  // remains.
  size_t at = 4;  // after "wwan"
  while (at < sysname.size() &&
         isdigit(static_cast<unsigned char>(sysname[at])))
    ++at;
  return sysname.substr(at);
}

bool IsSubsystem(struct udev_device* device, const char* subsystem) {
  const char* value = udev_device_get_subsystem(device);
  return value && strcmp(value, subsystem) == 0;
}

// udev's ID_VENDOR / ID_MODEL carry '_' for blanks.
std::string Unescaped(const char* value) {
  std::string text = value ? value : "";
  for (char& c : text)
    if (c == '_') c = ' ';
  return text;
}

// First of: the hardware database name, udev's id, the USB attribute.
std::string Pick(struct udev_device* tty, struct udev_device* usbDevice,
                 const char* databaseKey, const char* idKey,
                 const char* attribute) {
  // Both keys are tried on the tty before the USB device is asked, so an ID_VENDOR on the tty wins
  // over a database name found only on the device.
  for (struct udev_device* device : {tty, usbDevice}) {
    if (databaseKey) {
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

// Joins vendor, model and serial with blanks, leaving out the empty ones, and falls back to the
// kernel's name for the device. The claim patterns are matched against this text too, so a change
// in its form can change which ports are served.
std::string UdevDeviceName(struct udev_device* tty,
                           struct udev_device* usbDevice) {
  std::string name;
  AppendWord(name, Pick(tty, usbDevice, "ID_VENDOR_FROM_DATABASE", "ID_VENDOR",
                        "manufacturer"));
  AppendWord(name, Pick(tty, usbDevice, "ID_MODEL_FROM_DATABASE", "ID_MODEL",
                        "product"));
  AppendWord(name, Pick(tty, usbDevice, nullptr, "ID_SERIAL_SHORT", "serial"));
  if (name.empty()) name = udev_device_get_sysname(usbDevice);
  return name;
}

// Returns 0 both when no such process is found and when /proc cannot be opened.
pid_t FindModemManager() {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    // Skips entries that are not a process: "self" converts to 0, and a name with anything after
    // the digits leaves `end` short of its terminator.
    if (pid <= 0 || *end != '\0') continue;
    if (ReadComm(static_cast<pid_t>(pid)) == "ModemManager") {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

UdevBackend::UdevBackend(std::vector<std::string> claimPatterns,
                         EpollLoop* loop)
    : FdBackend(loop), m_claimPatterns(std::move(claimPatterns)) {}

UdevBackend::~UdevBackend() {
  // Comes before the monitor is released, because the descriptor that fd() returns belongs to the
  // monitor and is closed with it.
  Stop();
  if (m_monitor) udev_monitor_unref(m_monitor);
  if (m_udev) udev_unref(m_udev);
}

int UdevBackend::fd() const {
  return m_monitor ? udev_monitor_get_fd(m_monitor) : -1;
}

// On failure, whatever was already created stays in m_udev and m_monitor, and the destructor
// releases it.
bool UdevBackend::Open(std::string* error) {
  m_udev = udev_new();
  if (!m_udev) {
    *error = "udev_new failed";
    return false;
  }
  // The "udev" source reports a device after udevd has run its rules, so the tags read by TagsOf
  // are already set; the "kernel" source would report it before.
  m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
  if (!m_monitor ||
      udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "tty",
                                                      nullptr) < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "wwan",
                                                      nullptr) < 0 ||
      udev_monitor_enable_receiving(m_monitor) < 0) {
    *error = "cannot start the udev monitor";
    return false;
  }
  // The monitor runs first: a device added during the scan is reported by
  // it (Consider() of a known tty changes nothing).
  struct udev_enumerate* scan = udev_enumerate_new(m_udev);
  // Several subsystem matches widen the scan, and these two must stay the same as the monitor's
  // filters, or a port would be found only at the start or only after a plug-in.
  udev_enumerate_add_match_subsystem(scan, "tty");
  udev_enumerate_add_match_subsystem(scan, "wwan");
  udev_enumerate_scan_devices(scan);
  struct udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan)) {
    struct udev_device* device =
        udev_device_new_from_syspath(m_udev, udev_list_entry_get_name(entry));
    // The device may have gone since the scan listed it.
    if (!device) continue;
    Consider(device);
    udev_device_unref(device);
  }
  udev_enumerate_unref(scan);
  PublishTtys();
  WarnAboutModemManager();
  return true;
}

void UdevBackend::OnReadable() {
  // Takes every event that is waiting, until the non-blocking monitor has none left, so that a
  // modem's burst of ports leads to one publication.
  while (struct udev_device* device = udev_monitor_receive_device(m_monitor)) {
    const char* action = udev_device_get_action(device);
    const char* syspath = udev_device_get_syspath(device);
    LOG_DEBUG("udev %s %s", action ? action : "?", syspath ? syspath : "?");
    if (action && strcmp(action, "remove") == 0) {
      // Erased by path alone, without looking at tags or parents, which may be gone by now.
      if (syspath) m_ttys.erase(syspath);
    } else {
      // Every other action counts as a fresh look, so a "change" event with new tags can add a
      // port or drop it.
      Consider(device);
    }
    udev_device_unref(device);
  }
  PublishTtys();
}

// Describes the device from scratch and replaces its entry, or erases it when it is no longer
// served. It only updates the table: the caller publishes afterwards and still owns the device
// reference.
void UdevBackend::Consider(struct udev_device* device) {
  const char* syspath = udev_device_get_syspath(device);
  if (!syspath) return;
  Tty tty;
  const bool served = IsSubsystem(device, "wwan")
                          ? DescribeWwanPort(device, &tty)
                          : DescribeUsbTty(device, &tty);
  if (served)
    m_ttys[syspath] = std::move(tty);
  else
    m_ttys.erase(syspath);
}

// The description must be complete before this call, since the patterns are matched against its
// path and device name. A match counts like QERNSMGR_CLAIM on the port itself, so it also beats an
// ignore tag on the device.
bool UdevBackend::Served(struct udev_device* port, struct udev_device* parent,
                         const Tty& tty) const {
  const bool claimed =
      MatchesAny(m_claimPatterns, tty.interface.path, tty.deviceName);
  return ServedByTags(TagsOf(port), TagsOf(parent), claimed);
}

bool UdevBackend::DescribeUsbTty(struct udev_device* device, Tty* tty) const {
  const char* devnode = udev_device_get_devnode(device);
  struct udev_device* usbDevice = udev_device_get_parent_with_subsystem_devtype(
      device, "usb", "usb_device");
  // Only USB ttys: the built-in serial ports are listed whether or not
  // anything is attached to them.
  if (!devnode || !usbDevice) return false;
  struct udev_device* usbInterface =
      udev_device_get_parent_with_subsystem_devtype(device, "usb",
                                                    "usb_interface");
  // The interface's place in the USB tree, plus the usb-serial port
  // number for interfaces with several ttys: the same after a replug into
  // the same socket, whatever ttyUSBn the kernel picks this time.
  std::string key = usbInterface ? udev_device_get_syspath(usbInterface)
                                 : std::string(udev_device_get_syspath(device));
  // A usb-serial tty has a parent with a port_number, which tells apart several ttys on one
  // interface. Other ttys, such as those of cdc-acm, have none and get "0", so an interface at
  // 1-2:1.2 gives a key that ends in "1-2:1.2:0".
  struct udev_device* parent = udev_device_get_parent(device);
  const char* portNumber =
      parent ? udev_device_get_sysattr_value(parent, "port_number") : nullptr;
  key += ":";
  key += portNumber ? portNumber : "0";

  // Built from the USB device and not from the interface, so that all ttys of one modem carry the
  // same device key.
  tty->deviceKey = std::string("udev:") + udev_device_get_syspath(usbDevice);
  tty->deviceName = UdevDeviceName(device, usbDevice);
  tty->interface = ObservedInterface{"udev:" + key, devnode,
                                     InterfaceNumber(device, usbInterface)};
  // Independent of whether the port is served: a claimed port without an ignore mark is still one
  // that ModemManager would probe, and this is what the warning looks for.
  tty->modemManagerProbes = !TagsOf(device).modemManagerIgnore &&
                            !TagsOf(usbDevice).modemManagerIgnore;
  return Served(device, usbDevice, *tty);
}

bool UdevBackend::DescribeWwanPort(struct udev_device* device, Tty* tty) const {
  const char* devnode = udev_device_get_devnode(device);
  const char* sysname = udev_device_get_sysname(device);
  // Only the AT ports (wwan0at0), not MBIM, QMI, diagnostics or firmware.
  if (!devnode || !sysname || fnmatch("wwan*at*", sysname, 0) != 0)
    return false;
  struct udev_device* modem = WwanPhysicalDevice(device);
  if (!modem) return false;
  const std::string modemPath = udev_device_get_syspath(modem);
  tty->deviceKey = "udev:" + modemPath;
  tty->deviceName = UdevDeviceName(device, modem);
  tty->interface = ObservedInterface{
      "udev:" + modemPath + ":wwan-" + WwanPortName(sysname), devnode, ""};
  tty->modemManagerProbes =
      !TagsOf(device).modemManagerIgnore && !TagsOf(modem).modemManagerIgnore;
  return Served(device, modem, *tty);
}

void UdevBackend::WarnAboutModemManager() const {
  bool probed = false;
  // Looks for a port worth a warning first, so that /proc is not walked when there is none.
  for (const auto& item : m_ttys) probed |= item.second.modemManagerProbes;
  if (!probed) return;
  const pid_t modemManager = FindModemManager();
  if (modemManager == 0) return;
  for (const auto& item : m_ttys) {
    const Tty& tty = item.second;
    if (!tty.modemManagerProbes ||
        IgnoredByPattern(tty.interface.path, tty.deviceName))
      continue;
    LOG_WARN(
        "ModemManager (pid %d) is running and would probe %s (%s) after "
        "every plug-in, holding it meanwhile: give the modem to the daemon "
        "with udev rules that set QERNSMGR_CLAIM=1 and ID_MM_DEVICE_IGNORE=1 "
        "(example: 77-qernsmgr-claim.rules)",
        static_cast<int>(modemManager), tty.interface.path.c_str(),
        tty.deviceName.c_str());
  }
}

// Builds the full set from m_ttys each time, not the difference, so a port that was erased is
// simply absent from the next Observation.
void UdevBackend::PublishTtys() {
  Observation next;
  for (const auto& item : m_ttys)
    AddToObservation(next, item.second.deviceKey, item.second.deviceName,
                     item.second.interface);
  Publish(std::move(next));
}

}  // namespace commmgr
