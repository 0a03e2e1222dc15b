// The Windows server's grouping of COM ports into devices, on tables of
// interface properties as SetupAPI and the configuration manager report
// them (a Wine prefix has no USB modems to enumerate).
#include "device_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace commmgr {
namespace {

// One composite modem: four interfaces under one USB parent.
SerialInterfaceRecord ModemPort(
    const std::string& mi, const std::string& com,
    const std::string& parent = "USB\\VID_1E0E&PID_9001\\SN123") {
  // The record is filled as Windows would report one interface of a composite device: mi goes into
  // both the instance and the hardware ids, com into the port and friendly names. Only parent
  // decides which device it belongs to.
  SerialInterfaceRecord record;
  record.instanceId =
      "USB\\VID_1E0E&PID_9001&MI_" + mi + "\\6&2C1B8E7&0&00" + mi;
  record.hardwareIds = {"USB\\VID_1E0E&PID_9001&REV_0318&MI_" + mi,
                        "USB\\VID_1E0E&PID_9001&MI_" + mi};
  record.portName = com;
  record.friendlyName = "Qern Modem Port (" + com + ")";
  record.busDescription = "Qern Modem Interface";
  record.parentInstanceId = parent;
  // The device name is built from this text and the serial at the end of the parent's id: "Qern
  // Sim Modem" and "SN123".
  record.parentBusDescription = "Qern Sim Modem";
  record.parentDescription = "USB Composite Device";
  return record;
}

std::vector<std::string> Paths(const ObservedDevice& device) {
  std::vector<std::string> paths;
  // Entries keep the order of device.interfaces, so comparing the result checks the sorting too. A
  // port without an interface number gives "COM5/".
  for (const ObservedInterface& port : device.interfaces)
    paths.push_back(port.path + "/" + port.interfaceNumber);
  return paths;
}

TEST(DeviceGroups, CompositeInterfacesGroupUnderTheirParentInInterfaceOrder) {
  // SetupAPI lists them in no particular order.
  const Observation seen =
      GroupSerialInterfaces({ModemPort("03", "COM9"), ModemPort("00", "COM12"),
                             ModemPort("02", "COM8"), ModemPort("01", "COM7")});
  // The size is asserted because begin() of an empty result must not be dereferenced.
  ASSERT_EQ(1u, seen.size());
  const ObservedDevice& device = seen.begin()->second;
  EXPECT_EQ("Qern Sim Modem SN123", device.name);
  // The order follows the interface number and not the port name: COM12 comes first because it is
  // interface 00.
  EXPECT_EQ(
      (std::vector<std::string>{"COM12/00", "COM7/01", "COM8/02", "COM9/03"}),
      Paths(device));
}

TEST(DeviceGroups, DevicesAreToldApartByParent) {
  const Observation seen = GroupSerialInterfaces(
      {ModemPort("00", "COM3", "USB\\VID_1E0E&PID_9001\\SN1"),
       ModemPort("00", "COM4", "USB\\VID_1E0E&PID_9001\\SN2"),
       ModemPort("02", "COM5", "USB\\VID_1E0E&PID_9001\\SN1"),
       // A parent without a serial number: Windows made its id up.
       ModemPort("02", "COM6", "USB\\VID_1E0E&PID_9001\\5&1A2B3C&0&2")});
  // Four records make three devices: COM3 and COM5 share the parent ending in SN1, while COM4 and
  // COM6 each have their own.
  ASSERT_EQ(3u, seen.size());
  std::vector<std::string> names;
  for (const auto& item : seen) names.push_back(item.second.name);
  // The names are searched for and not compared by position, so the test does not depend on the
  // order of the devices in the result.
  EXPECT_NE(names.end(),
            std::find(names.begin(), names.end(), "Qern Sim Modem SN1"));
  EXPECT_NE(names.end(),
            std::find(names.begin(), names.end(), "Qern Sim Modem SN2"));
  // The id 5&1A2B3C&0&2 does not count as a serial, so the name stays without a suffix.
  EXPECT_NE(names.end(),
            std::find(names.begin(), names.end(), "Qern Sim Modem"));
  for (const auto& item : seen) {
    if (item.second.name == "Qern Sim Modem SN1") {
      EXPECT_EQ((std::vector<std::string>{"COM3/00", "COM5/02"}),
                Paths(item.second));
    }
  }
}

TEST(DeviceGroups, NamesAndNumbersFromWhatEachKindOfDeviceReports) {
  struct Case {
    const char* what;
    SerialInterfaceRecord record;
    std::string name;
    std::string interfaceNumber;
  };
  SerialInterfaceRecord adapter;  // a one-port USB serial adapter
  adapter.instanceId = "USB\\VID_0403&PID_6001\\A12345";
  adapter.hardwareIds = {"USB\\VID_0403&PID_6001&REV_0600"};
  adapter.portName = "COM5";
  adapter.friendlyName = "USB Serial Port (COM5)";
  adapter.busDescription = "FT232R USB UART";
  // The parent here is a hub, not the device itself. The name therefore has to come from the
  // adapter's own bus text and the serial A12345 in its own id.
  adapter.parentInstanceId = "USB\\ROOT_HUB30\\4&1B2C3D&0&0";
  SerialInterfaceRecord builtIn;  // a motherboard port
  builtIn.instanceId = "ACPI\\PNP0501\\1";
  builtIn.hardwareIds = {"ACPI\\PNP0501", "*PNP0501"};
  builtIn.portName = "COM1";
  builtIn.friendlyName = "Communications Port (COM1)";
  // There is no bus text, so the friendly name serves, with " (COM1)" cut off. The "1" ending the
  // ACPI id is not taken as a serial.
  builtIn.parentInstanceId = "ACPI\\PNP0A03\\0";
  SerialInterfaceRecord noBusText = ModemPort("02", "COM8");
  // Without the parent's bus text, its description steps in; the serial still comes from the
  // parent's id.
  noBusText.parentBusDescription.clear();
  SerialInterfaceRecord orphan = ModemPort("0a", "COM20");  // no parent known
  // With no parent, the interface's own bus text names the device. The lower-case mi_0a must still
  // be found and is reported as "0A".
  orphan.parentInstanceId.clear();
  orphan.hardwareIds = {"usb\\vid_1e0e&pid_9001&mi_0a"};
  SerialInterfaceRecord bare;
  bare.instanceId = "ROOT\\PORTS\\0000";
  // The port name is the last resort when no description is present.
  bare.portName = "COM30";
  const std::vector<Case> cases = {
      {"adapter: bus text and its serial", adapter, "FT232R USB UART A12345",
       ""},
      {"built-in: friendly name without the port", builtIn,
       "Communications Port", ""},
      {"composite without bus text: its description", noBusText,
       "USB Composite Device SN123", "02"},
      {"interface without a parent: a device of its own", orphan,
       "Qern Modem Interface", "0A"},
      {"nothing but a port name", bare, "COM30", ""},
  };
  for (const Case& c : cases) {
    // Each record is grouped on its own, so its name cannot be influenced by another case.
    const Observation seen = GroupSerialInterfaces({c.record});
    ASSERT_EQ(1u, seen.size()) << c.what;
    const ObservedDevice& device = seen.begin()->second;
    EXPECT_EQ(c.name, device.name) << c.what;
    ASSERT_EQ(1u, device.interfaces.size()) << c.what;
    EXPECT_EQ(c.record.portName, device.interfaces[0].path) << c.what;
    EXPECT_EQ(c.interfaceNumber, device.interfaces[0].interfaceNumber)
        << c.what;
  }
}

TEST(DeviceGroups, InterfacesWithoutAPortNameAreLeftOut) {
  // It has the same parent as the COM8 record, so the check shows that one port is dropped without
  // losing its device.
  SerialInterfaceRecord noPort = ModemPort("01", "");
  const Observation seen =
      GroupSerialInterfaces({noPort, ModemPort("02", "COM8")});
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ((std::vector<std::string>{"COM8/02"}), Paths(seen.begin()->second));
  // When its only interface is dropped, the device disappears as well, rather than staying with an
  // empty list.
  EXPECT_TRUE(GroupSerialInterfaces({noPort}).empty());
}

TEST(DeviceGroups, InterfaceNumbersAndSerialsAreReadStrictly) {
  EXPECT_EQ("02", InterfaceNumberOf({"USB\\VID_1&PID_2&MI_02"}));
  EXPECT_EQ("0F", InterfaceNumberOf({"usb\\vid_1&pid_2&mi_0f"}));
  // The search goes on to the next hardware id when the first has no MI_ part.
  EXPECT_EQ("03", InterfaceNumberOf({"USB\\VID_1&PID_2", "USB\\X&MI_03"}));
  // Two hexadecimal digits must follow MI_; otherwise the number is empty, not a partial value.
  EXPECT_EQ("", InterfaceNumberOf({"USB\\VID_1&PID_2&MI_X1"}));
  EXPECT_EQ("", InterfaceNumberOf({"USB\\VID_1&PID_2&MI_"}));
  EXPECT_EQ("", InterfaceNumberOf({}));
  EXPECT_EQ("SN123", UsbSerialOf("USB\\VID_1E0E&PID_9001\\SN123"));
  // An ampersand in the last part marks an id made up by Windows. It depends on where the device
  // is plugged in, so it is not a serial.
  EXPECT_EQ("", UsbSerialOf("USB\\VID_1E0E&PID_9001\\6&2C1B8E7&0&2"));
  // Only ids under USB are read for a serial; the last part of an ACPI id is just an instance.
  EXPECT_EQ("", UsbSerialOf("ACPI\\PNP0501\\1"));
  EXPECT_EQ("", UsbSerialOf("USB\\VID_1E0E&PID_9001\\"));
}

}  // namespace
}  // namespace commmgr
