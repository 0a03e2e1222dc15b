// The udev backend on USB modems mocked by umockdev: discovery, grouping
// by USB device, names, interface numbers, ignored and claimed ports, the
// ModemManager warning, the AT ports of PCIe (wwan) modems, the settle
// time, hot-plug and I/O on the pty that umockdev puts behind a mocked tty
// node.
//
// The program runs itself again under libumockdev-preload; the daemon it
// starts inherits the preload and the testbed ($UMOCKDEV_DIR), so its
// libudev sees the mocked /sys and uevents and its open() of /dev/ttyUSBn
// reaches the pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_testkit.h"

namespace daemontest {
namespace {

constexpr int kSettleMs = 300;
const std::string kUsb = "/devices/pci0000:00/0000:00:14.0/usb1";

struct MockTty {
  std::string interfaceName;  // "1-2:1.2"
  std::string interfaceNumber;
  std::string ttyName;    // "ttyUSB2" or "ttyACM0"
  bool usbSerial = true;  // ttyUSB: a usb-serial port device between
  bool ignored = false;   // ID_MM_PORT_IGNORE=1
  std::vector<std::string> properties = {};  // "E: ..." lines of this tty
};

struct MockModem {
  std::string port;                        // "1-2": its place on the bus
  std::vector<std::string> usbProperties;  // "E: ..." lines
  std::vector<std::string> usbAttributes;  // "A: ..." lines
  std::vector<std::string> ttyProperties;  // on every tty, as udev's usb_id
};

class MockBed {
 public:
  MockBed() : m_bed(umockdev_testbed_new()) {}
  ~MockBed() { g_object_unref(m_bed); }

  std::string UsbPath(const MockModem& modem) const {
    return kUsb + "/" + modem.port;
  }
  std::string TtyPath(const MockModem& modem, const MockTty& tty) const {
    std::string path = UsbPath(modem) + "/" + tty.interfaceName + "/";
    if (tty.usbSerial) path += tty.ttyName + "/tty/";
    return path + tty.ttyName;
  }

  // The first tty of a modem brings its interface and USB device along.
  // Parents go in first, as the kernel adds them: the tty's uevent must
  // find them complete.
  bool Add(const MockModem& modem, const MockTty& tty, bool withUsbDevice) {
    std::string parents;
    if (tty.usbSerial)
      parents += "P: " + UsbPath(modem) + "/" + tty.interfaceName + "/" +
                 tty.ttyName +
                 "\nE: SUBSYSTEM=usb-serial\nA: port_number=0\n\n";
    parents +=
        "P: " + UsbPath(modem) + "/" + tty.interfaceName +
        "\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nA: bInterfaceNumber=" +
        tty.interfaceNumber + "\n";
    if (withUsbDevice) {
      parents += "\nP: " + UsbPath(modem) +
                 "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n";
      for (const std::string& line : modem.usbProperties)
        parents += "E: " + line + "\n";
      for (const std::string& line : modem.usbAttributes)
        parents += "A: " + line + "\n";
    }
    std::string record =
        "P: " + TtyPath(modem, tty) + "\nN: " + tty.ttyName +
        "\nE: DEVNAME=/dev/" + tty.ttyName +
        "\nE: SUBSYSTEM=tty\nA: dev=188:" + std::to_string(m_minor++) + "\n";
    for (const std::string& line : modem.ttyProperties)
      record += "E: " + line + "\n";
    if (tty.ignored) record += "E: ID_MM_PORT_IGNORE=1\n";
    for (const std::string& line : tty.properties)
      record += "E: " + line + "\n";
    return AddRecord(parents) && AddRecord(record);
  }

  bool AddRecord(const std::string& record) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(m_bed, record.c_str(), &error)) {
      ADD_FAILURE() << (error ? error->message : "add_from_string failed")
                    << "\n"
                    << record;
      return false;
    }
    return true;
  }

  // Unplugging: the tty goes with its uevent, then its parents.
  void Remove(const MockModem& modem, const MockTty& tty) {
    const std::string path = "/sys" + TtyPath(modem, tty);
    umockdev_testbed_uevent(m_bed, path.c_str(), "remove");
    umockdev_testbed_remove_device(m_bed, path.c_str());
    const std::string interface =
        "/sys" + UsbPath(modem) + "/" + tty.interfaceName;
    if (tty.usbSerial)
      umockdev_testbed_remove_device(m_bed,
                                     (interface + "/" + tty.ttyName).c_str());
    umockdev_testbed_remove_device(m_bed, interface.c_str());
  }
  void RemoveUsbDevice(const MockModem& modem) {
    umockdev_testbed_remove_device(m_bed, ("/sys" + UsbPath(modem)).c_str());
  }

  UMockdevTestbed* bed() { return m_bed; }

  // The other end of the pty behind /dev/<tty>.
  int Master(const std::string& ttyName) {
    return umockdev_testbed_get_dev_fd(m_bed, ("/dev/" + ttyName).c_str());
  }

 private:
  UMockdevTestbed* m_bed;
  int m_minor = 0;
};

MockModem Acme() {
  return MockModem{
      "1-2",
      {"ID_VENDOR=Acme", "ID_MODEL=Modem_X100"},
      {"manufacturer=Acme", "product=Modem X100", "serial=SN123"},
      {"ID_VENDOR=Acme", "ID_MODEL=Modem_X100", "ID_SERIAL_SHORT=SN123"}};
}

const MockTty kAcmeIf0{"1-2:1.0", "00", "ttyUSB0"};
const MockTty kAcmeIf2{"1-2:1.2", "02", "ttyUSB2"};
const MockTty kAcmeIf3Ignored{"1-2:1.3", "03", "ttyUSB3", true, true};

class UdevBackend : public ::testing::Test {
 protected:
  void StartDaemon(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{
        "--config", "", "--udev", "--settle-ms", std::to_string(kSettleMs),
        "--verbose"};
    args.insert(args.end(), extra.begin(), extra.end());
    m_daemon = std::make_unique<Daemon>(m_run, args);
    ASSERT_TRUE(m_daemon->started()) << m_daemon->Log();
    ASSERT_TRUE(m_client.Connect(m_daemon->socketPath()));
  }

  void TearDown() override {
    if (m_daemon && m_daemon->pid() > 0) {
      EXPECT_EQ(0, m_daemon->Stop()) << m_daemon->Log();
    }
  }

  MockBed m_bed;
  TempDir m_tmp;
  std::string m_run = m_tmp.Sub("run");
  std::unique_ptr<Daemon> m_daemon;
  RawClient m_client;
};

TEST_F(UdevBackend, DevicesAtStartAreGroupedNamedAndFiltered) {
  const MockModem acme = Acme();
  ASSERT_TRUE(m_bed.Add(acme, kAcmeIf0, true));
  ASSERT_TRUE(m_bed.Add(acme, kAcmeIf2, false));
  ASSERT_TRUE(m_bed.Add(acme, kAcmeIf3Ignored, false));
  // Named from the hardware database and the USB serial attribute.
  const MockModem stick{"1-3",
                        {"ID_VENDOR_FROM_DATABASE=Other Corp.",
                         "ID_MODEL_FROM_DATABASE=LTE Stick"},
                        {"serial=77"},
                        {}};
  ASSERT_TRUE(m_bed.Add(stick,
                        MockTty{"1-3:1.0",
                                "00",
                                "ttyACM0",
                                false,
                                false,
                                {"ID_USB_INTERFACE_NUM=0A"}},
                        true));
  // A whole device tagged to be left alone.
  const MockModem ignored{"1-4", {"ID_MM_DEVICE_IGNORE=1"}, {}, {}};
  ASSERT_TRUE(m_bed.Add(ignored, MockTty{"1-4:1.0", "00", "ttyUSB9"}, true));
  StartDaemon();

  // What was there at start is served without a settle delay.
  std::vector<EnumDevice> devices = Enumerate(m_client);
  ASSERT_EQ(2u, devices.size()) << m_daemon->Log();
  const EnumDevice& modem =
      devices[0].ports.size() == 2 ? devices[0] : devices[1];
  const EnumDevice& other = &modem == &devices[0] ? devices[1] : devices[0];
  EXPECT_EQ("Acme Modem X100 SN123", modem.name);
  ASSERT_EQ(2u, modem.ports.size());
  EXPECT_EQ("/dev/ttyUSB0", modem.ports[0].path);
  EXPECT_EQ("/dev/ttyUSB2", modem.ports[1].path);
  // The interface number, from the USB interface's bInterfaceNumber.
  EXPECT_EQ("00", modem.ports[0].details.at("if"));
  EXPECT_EQ("02", modem.ports[1].details.at("if"));
  EXPECT_EQ("Other Corp. LTE Stick 77", other.name);
  ASSERT_EQ(1u, other.ports.size());
  EXPECT_EQ("/dev/ttyACM0", other.ports[0].path);
  EXPECT_EQ("0a", other.ports[0].details.at("if"))
      << "udev's ID_USB_INTERFACE_NUM first, in lower case";
  EXPECT_EQ(-1, PortOf(devices, "/dev/ttyUSB3"));
  EXPECT_EQ(-1, PortOf(devices, "/dev/ttyUSB9"));
}

TEST_F(UdevBackend, HotPlugIsAnnouncedOnceTheInterfacesSettled) {
  StartDaemon();
  ASSERT_TRUE(Enumerate(m_client).empty());
  const MockModem acme = Acme();

  ASSERT_TRUE(m_bed.Add(acme, kAcmeIf0, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs / 3));
  // Taken before the change is made: the daemon may see it before Add
  // returns, so only this instant is a sound lower bound.
  const int64_t lastChange = NowMs();
  ASSERT_TRUE(m_bed.Add(acme, kAcmeIf2, false));
  std::optional<Frame> insert =
      m_client.Notification("INSERT", 5 * kSettleMs + 3000);
  ASSERT_TRUE(insert) << m_daemon->Log();
  EXPECT_GE(NowMs() - lastChange, kSettleMs - 5);

  std::vector<EnumDevice> devices = Enumerate(m_client);
  ASSERT_EQ(1u, devices.size());
  ASSERT_EQ(2u, devices[0].ports.size())
      << "both interfaces in one INSERT" << m_daemon->Log();
  EXPECT_EQ(devices[0].ports[0].number, insert->port);
  const int32_t port2 = PortOf(devices, "/dev/ttyUSB2");
  EXPECT_FALSE(m_client.Notification("INSERT", 2 * kSettleMs));

  m_bed.Remove(acme, kAcmeIf0);
  m_bed.Remove(acme, kAcmeIf2);
  m_bed.RemoveUsbDevice(acme);
  std::optional<Frame> pullout =
      m_client.Notification("PULLOUT", 5 * kSettleMs + 3000);
  ASSERT_TRUE(pullout);
  EXPECT_EQ(insert->port, pullout->port);
  EXPECT_TRUE(Enumerate(m_client).empty());

  // Back in the same socket, the kernel names the tty differently: the
  // interface keeps its port number.
  MockTty renamed = kAcmeIf2;
  renamed.ttyName = "ttyUSB5";
  ASSERT_TRUE(m_bed.Add(acme, renamed, true));
  ASSERT_TRUE(m_client.Notification("INSERT", 5 * kSettleMs + 3000));
  EXPECT_EQ(port2, PortOf(Enumerate(m_client), "/dev/ttyUSB5"));
  EXPECT_TRUE(m_client.protocolErrors().empty());
}

TEST_F(UdevBackend, MockedTtyCarriesData) {
  const MockModem acme = Acme();
  ASSERT_TRUE(m_bed.Add(acme, kAcmeIf2, true));
  StartDaemon();
  const int32_t port = PortOf(Enumerate(m_client), "/dev/ttyUSB2");
  ASSERT_GE(port, 0);
  const int master = m_bed.Master("ttyUSB2");
  ASSERT_GE(master, 0);

  ASSERT_EQ("SUCCEED", m_client.RequestText(port, "OPEN")) << m_daemon->Log();
  EXPECT_EQ("SUCCEED", m_client.Write(port, "AT+CSQ\r"));
  std::string got;
  const int64_t until = NowMs() + 2000;
  char buffer[64];
  while (got.size() < 7 && NowMs() < until) {
    struct pollfd wait = {master, POLLIN, 0};
    if (poll(&wait, 1, 50) > 0) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ("AT+CSQ\r", got);
  ASSERT_EQ(13, write(master, "+CSQ: 17,99\r\n", 13));
  EXPECT_EQ("+CSQ: 17,99\r\n", m_client.PortData(port, 13, 2000));

  // Unplugged while open: the port is closed for its client.
  m_bed.Remove(acme, kAcmeIf2);
  ASSERT_TRUE(m_client.Notification("PULLOUT", 5 * kSettleMs + 3000));
  EXPECT_EQ("FAILED: port not open", m_client.Write(port, "AT\r"));
}

// A process named like ModemManager, for as long as it lives.
class FakeModemManager {
 public:
  FakeModemManager() {
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_NAME, "ModemManager");
      for (;;) pause();
    }
  }
  ~FakeModemManager() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Running() const {
    return WaitUntil(
        [this] {
          std::ifstream comm("/proc/" + std::to_string(m_pid) + "/comm");
          std::string name;
          return std::getline(comm, name) && name == "ModemManager";
        },
        2000);
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

TEST_F(UdevBackend, ClaimAndIgnoreTagsAndPatternsDecideWhatIsServed) {
  struct Case {
    const char* name;  // also the serial, so every device has its own name
    std::vector<std::string> deviceTags;
    std::vector<std::string> portTags;
    bool served;
    bool warned;  // ModemManager would probe it
  };
  const Case cases[] = {
      {"plain", {}, {}, true, true},
      {"mmport", {}, {"ID_MM_PORT_IGNORE=1"}, false, false},
      {"mmdevice", {"ID_MM_DEVICE_IGNORE=1"}, {}, false, false},
      // What the example rules file does, on the device or on its ttys.
      {"claimeddevice",
       {"ID_MM_DEVICE_IGNORE=1", "QERNSMGR_CLAIM=1"},
       {},
       true,
       false},
      {"claimedports",
       {},
       {"ID_MM_DEVICE_IGNORE=1", "QERNSMGR_CLAIM=1"},
       true,
       false},
      // A claimed device's port that its own rules mark as no AT port.
      {"claimednotat",
       {"ID_MM_DEVICE_IGNORE=1", "QERNSMGR_CLAIM=1"},
       {"ID_MM_PORT_IGNORE=1"},
       false,
       false},
      {"portclaimwins",
       {},
       {"ID_MM_PORT_IGNORE=1", "QERNSMGR_CLAIM=1"},
       true,
       false},
      {"portignorewins",
       {"QERNSMGR_CLAIM=1"},
       {"QERNSMGR_IGNORE=1"},
       false,
       false},
      {"ownignore", {"QERNSMGR_IGNORE=1"}, {}, false, false},
      {"portbeforedevice",
       {"QERNSMGR_IGNORE=1"},
       {"QERNSMGR_CLAIM=1"},
       true,
       true},
      // --claim and --ignore patterns (see StartDaemon below).
      {"claimpattern", {"ID_MM_DEVICE_IGNORE=1"}, {}, true, false},
      {"ignorepattern", {}, {}, false, false},
  };
  FakeModemManager modemManager;
  ASSERT_TRUE(modemManager.Running());
  int index = 0;
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    MockModem modem{"1-" + std::to_string(2 + index),
                    {"ID_VENDOR=Case", std::string("ID_MODEL=") + c.name},
                    {std::string("serial=") + c.name},
                    {}};
    modem.usbProperties.insert(modem.usbProperties.end(), c.deviceTags.begin(),
                               c.deviceTags.end());
    MockTty tty{modem.port + ":1.0", "00",
                "ttyUSB" + std::to_string(10 + index)};
    tty.properties = c.portTags;
    ASSERT_TRUE(m_bed.Add(modem, tty, true)) << c.name;
    paths.push_back("/dev/" + tty.ttyName);
    ++index;
  }
  StartDaemon({"--claim", "Case claimpattern*", "--ignore", paths.back()});
  const std::vector<EnumDevice> devices = Enumerate(m_client);
  for (size_t i = 0; i < paths.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.served, PortOf(devices, paths[i]) >= 0) << c.name;
    EXPECT_EQ(c.warned ? 1u : 0u,
              m_daemon->CountLines("ModemManager (pid " +
                                       std::to_string(modemManager.pid()) +
                                       ") is running and would probe",
                                   paths[i] + " "))
        << c.name << "\n"
        << m_daemon->Log();
  }
}

TEST_F(UdevBackend, PcieModemsAtPortsAreFoundThroughTheWwanClass) {
  const std::string pci = "/devices/pci0000:00/0000:00:1c.0/0000:01:00.0";
  ASSERT_TRUE(m_bed.AddRecord(
      "P: " + pci +
      "\nE: SUBSYSTEM=pci\nE: ID_VENDOR_FROM_DATABASE=Intel Corporation"
      "\nE: ID_MODEL_FROM_DATABASE=XMM7360 LTE Advanced Modem"
      "\nA: vendor=0x8086\nA: device=0x7360\n"));
  ASSERT_TRUE(m_bed.AddRecord("P: " + pci +
                              "/wwan/wwan0\nE: SUBSYSTEM=wwan\nE: "
                              "DEVTYPE=wwan_dev\n"));
  auto port = [&](const std::string& name, int minor) {
    return "P: " + pci + "/wwan/wwan0/" + name + "\nN: " + name +
           "\nE: DEVNAME=/dev/" + name +
           "\nE: SUBSYSTEM=wwan\nE: DEVTYPE=wwan_port\nA: dev=237:" +
           std::to_string(minor) + "\n";
  };
  ASSERT_TRUE(m_bed.AddRecord(port("wwan0at0", 0)));
  ASSERT_TRUE(m_bed.AddRecord(port("wwan0mbim0", 1)));
  ASSERT_TRUE(m_bed.AddRecord(port("wwan0at1", 2)));
  StartDaemon();

  std::vector<EnumDevice> devices = Enumerate(m_client);
  ASSERT_EQ(1u, devices.size()) << m_daemon->Log();
  EXPECT_EQ("Intel Corporation XMM7360 LTE Advanced Modem", devices[0].name);
  ASSERT_EQ(2u, devices[0].ports.size()) << "AT ports only, not MBIM";
  EXPECT_EQ("/dev/wwan0at0", devices[0].ports[0].path);
  EXPECT_EQ("/dev/wwan0at1", devices[0].ports[1].path);
  EXPECT_TRUE(devices[0].ports[0].details.empty()) << "no USB interface";
  // Opened and used like a tty (the kernel's wwan AT ports take the
  // terminal ioctls; umockdev puts a pty behind the node).
  const int32_t number = devices[0].ports[0].number;
  ASSERT_EQ("SUCCEED", m_client.RequestText(number, "OPEN")) << m_daemon->Log();
  const int master = m_bed.Master("wwan0at0");
  ASSERT_GE(master, 0);
  ASSERT_EQ(6, write(master, "\r\nOK\r\n", 6));
  EXPECT_EQ("\r\nOK\r\n", m_client.PortData(number, 6, 2000));
  EXPECT_EQ("SUCCEED", m_client.RequestText(number, "CLOSE"));

  // Hot-plugged later: announced like a USB modem, and gone again.
  const std::string second = "/devices/pci0000:00/0000:00:1d.0/0000:02:00.0";
  ASSERT_TRUE(m_bed.AddRecord("P: " + second +
                              "\nE: SUBSYSTEM=pci\nA: "
                              "vendor=0x14c3\nA: device=0x4d75\n"));
  ASSERT_TRUE(
      m_bed.AddRecord("P: " + second + "/wwan/wwan1\nE: SUBSYSTEM=wwan\n"));
  const std::string at = second + "/wwan/wwan1/wwan1at0";
  ASSERT_TRUE(m_bed.AddRecord("P: " + at +
                              "\nN: wwan1at0\nE: DEVNAME=/dev/wwan1at0\nE: "
                              "SUBSYSTEM=wwan\nA: dev=237:5\n"));
  ASSERT_TRUE(m_client.Notification("INSERT", 5 * kSettleMs + 3000))
      << m_daemon->Log();
  devices = Enumerate(m_client);
  ASSERT_EQ(2u, devices.size());
  EXPECT_EQ("0000:02:00.0", devices[1].name) << "no name in the database";
  EXPECT_EQ("/dev/wwan1at0", devices[1].ports[0].path);
  umockdev_testbed_uevent(m_bed.bed(), ("/sys" + at).c_str(), "remove");
  umockdev_testbed_remove_device(m_bed.bed(), ("/sys" + at).c_str());
  ASSERT_TRUE(m_client.Notification("PULLOUT", 5 * kSettleMs + 3000));
  EXPECT_EQ(1u, Enumerate(m_client).size());
}

}  // namespace
}  // namespace daemontest

int main(int argc, char** argv) {
  const char* loaded = getenv("LD_PRELOAD");
  if (!loaded || !strstr(loaded, "libumockdev-preload")) {
    // Run again with the preload library, as umockdev-wrapper does.
    std::string preload = "libumockdev-preload.so.0";
    if (const char* old = getenv("LD_PRELOAD"))
      preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // A sanitizer runtime cannot be first in the list any more.
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = getenv("ASAN_OPTIONS"))
      asan += std::string(":") + old;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    execv("/proc/self/exe", argv);
    perror("execv");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
