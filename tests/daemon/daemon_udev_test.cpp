// The udev backend on USB modems mocked by umockdev: discovery, grouping
// by USB device, names, ignored ports, the settle time, hot-plug and I/O on
// the pty that umockdev puts behind a mocked tty node.
//
// The program runs itself again under libumockdev-preload; the daemon it
// starts inherits the preload and the testbed ($UMOCKDEV_DIR), so its
// libudev sees the mocked /sys and uevents and its open() of /dev/ttyUSBn
// reaches the pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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
  void StartDaemon() {
    m_daemon = std::make_unique<Daemon>(
        m_run,
        std::vector<std::string>{"--udev", "--settle-ms",
                                 std::to_string(kSettleMs), "--verbose"});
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
  ASSERT_TRUE(
      m_bed.Add(stick, MockTty{"1-3:1.0", "00", "ttyACM0", false}, true));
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
  EXPECT_EQ("Other Corp. LTE Stick 77", other.name);
  ASSERT_EQ(1u, other.ports.size());
  EXPECT_EQ("/dev/ttyACM0", other.ports[0].path);
  EXPECT_EQ(-1, PortOf(devices, "/dev/ttyUSB3"));
  EXPECT_EQ(-1, PortOf(devices, "/dev/ttyUSB9"));
}

TEST_F(UdevBackend, HotPlugIsAnnouncedOnceTheInterfacesSettled) {
  StartDaemon();
  ASSERT_TRUE(Enumerate(m_client).empty());
  const MockModem acme = Acme();

  ASSERT_TRUE(m_bed.Add(acme, kAcmeIf0, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs / 3));
  ASSERT_TRUE(m_bed.Add(acme, kAcmeIf2, false));
  const int64_t lastChange = NowMs();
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
