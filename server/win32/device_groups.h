// How the Windows server groups COM ports into devices, from what SetupAPI
// and the configuration manager say of each serial or modem interface:
// interfaces of one USB composite device (hardware ids with MI_xx) are
// grouped under their parent device (CM_Get_Parent); a serial device that
// is not part of a composite device is a device of its own. No OS code:
// the SetupAPI backend fills the records, tests write them as tables.
#pragma once

#include <string>
#include <vector>

#include "discovery.h"

namespace commmgr {

// One present serial or modem interface, as SetupAPI reports it.
struct SerialInterfaceRecord {
  std::string instanceId;  // "USB\VID_1E0E&PID_9001&MI_02\6&2C1B8E7&0&0002"
  std::vector<std::string>
      hardwareIds;               // "USB\VID_1E0E&PID_9001&REV_0318&MI_02", ...
  std::string portName;          // its registry PortName: "COM7"
  std::string friendlyName;      // "Acme AT Port (COM7)"
  std::string busDescription;    // DEVPKEY_Device_BusReportedDeviceDesc
  std::string parentInstanceId;  // "USB\VID_1E0E&PID_9001\SN123"
  std::string parentBusDescription;  // the composite device's description
  std::string parentDescription;     // its device description (driver's)
};

// "02" from a hardware id's "&MI_02" (upper-case hex), "" when none.
std::string InterfaceNumberOf(const std::vector<std::string>& hardwareIds);

// The serial number of a USB device from its instance id
// ("USB\VID_1E0E&PID_9001\SN123" -> "SN123"); "" when Windows made the
// last part up (it then holds '&').
std::string UsbSerialOf(const std::string& instanceId);

// Groups the records into devices. Records without a port name are left
// out. Device names: the composite device's bus-reported description (or
// its description), else the interface's bus-reported description, else
// its friendly name without " (COMn)"; followed by the USB serial number
// when there is one (as the Linux daemon names "Maker Model SERIAL").
// Interfaces of a device are ordered by interface number.
Observation GroupSerialInterfaces(
    const std::vector<SerialInterfaceRecord>& records);

}  // namespace commmgr
