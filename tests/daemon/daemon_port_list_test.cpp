// The port list as the daemon sends it: each port's use (free, open by a
// client, held by another program) with the holder and the USB interface
// as details after the path, and a long list cut in a stable place with a
// note that says so.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#include "daemon_fixture.h"

namespace daemontest {
namespace {

using PortList = DaemonFixture;

const EnumPort* Find(const std::vector<EnumDevice>& devices,
                     const std::string& path) {
  for (const EnumDevice& device : devices)
    for (const EnumPort& port : device.ports)
      if (port.path == path) return &port;
  return nullptr;
}

// A child process named `name` that holds `path` open until it is killed.
pid_t HoldOpen(const std::string& path, const char* name) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, name);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    (void)!write(ready[1], fd >= 0 ? "1" : "0", 1);
    for (;;) pause();
  }
  char ok = '0';
  (void)!read(ready[0], &ok, 1);
  close(ready[0]);
  close(ready[1]);
  return ok == '1' ? pid : -1;
}

void End(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(PortList, ShowsWhoUsesEachPortAndItsInterface) {
  auto if00 = Plug("usb-Acme_Modem_X100_SN123-if00-port0");
  auto if02 = Plug("usb-Acme_Modem_X100_SN123-if02-port0");
  auto bare = Plug("usb-Other_Stick_7-port0");
  StartDaemon();
  auto owner = Connect();
  auto other = Connect();
  const int32_t open0 = WaitForPort(*owner, if00->slavePath());
  const int32_t held2 = PortOf(Enumerate(*owner), if02->slavePath());
  ASSERT_EQ("SUCCEED", owner->RequestText(open0, "OPEN"));
  const pid_t holder = HoldOpen(if02->slavePath(), "holder-prog");
  ASSERT_GT(holder, 0);
  ASSERT_EQ("PORTBUSY", other->RequestText(held2, "GETPORTSTATE"));

  for (RawClient* client : {owner.get(), other.get()}) {
    const std::vector<EnumDevice> devices = Enumerate(*client);
    const EnumPort* open = Find(devices, if00->slavePath());
    const EnumPort* held = Find(devices, if02->slavePath());
    const EnumPort* free = Find(devices, bare->slavePath());
    ASSERT_TRUE(open && held && free) << m_daemon->Log();
    EXPECT_EQ(1, open->open);
    EXPECT_EQ((std::map<std::string, std::string>{{"if", "00"}}),
              open->details);
    EXPECT_EQ(2, held->open);
    EXPECT_EQ(
        (std::map<std::string, std::string>{
            {"if", "02"}, {"holder", std::to_string(holder) + " holder-prog"}}),
        held->details);
    EXPECT_EQ(0, free->open);
    EXPECT_TRUE(free->details.empty()) << "no -ifNN in the link name";
  }

  // The holder ends: the list no longer names it, without another
  // GETPORTSTATE.
  End(holder);
  const std::vector<EnumDevice> later = Enumerate(*other);
  const EnumPort* released = Find(later, if02->slavePath());
  ASSERT_TRUE(released);
  EXPECT_EQ(0, released->open);
  EXPECT_EQ(0u, released->details.count("holder"));
  EXPECT_EQ("SUCCEED", other->RequestText(held2, "OPEN"));
  const std::vector<EnumDevice> last = Enumerate(*owner);
  ASSERT_TRUE(Find(last, if02->slavePath()));
  EXPECT_EQ(1, Find(last, if02->slavePath())->open);
}

// Sixteen modems of four ports with names as /dev/serial/by-id has them:
// more than the library decodes.
TEST_F(PortList, LongListIsCutInAStablePlaceAndSaysSo) {
  std::vector<std::unique_ptr<PtyInterface>> ports;
  for (int modem = 0; modem < 16; ++modem)
    for (int interface = 0; interface < 4; ++interface)
      ports.push_back(
          Plug("usb-Quectel_Wireless_Solutions_Co.__Ltd._EC25_LTE_modem_" +
               std::to_string(861234000 + modem) + "-if0" +
               std::to_string(interface) + "-port0"));
  StartDaemon();
  auto client = Connect();
  std::vector<EnumDevice> before;
  ASSERT_TRUE(WaitUntil(
      [&] {
        before = Enumerate(*client);
        return !before.empty() && before[0].details.count("cut");
      },
      3000))
      << m_daemon->Log();
  size_t listed = 0;
  for (const EnumDevice& device : before) listed += device.ports.size();
  const std::string cut = before[0].details.at("cut");
  const size_t comma = cut.find(',');
  ASSERT_NE(std::string::npos, comma) << cut;
  EXPECT_EQ(16u, before.size() + std::stoul(cut.substr(0, comma))) << cut;
  EXPECT_EQ(64u, listed + std::stoul(cut.substr(comma + 1))) << cut;
  EXPECT_LT(listed, 64u);
  EXPECT_GT(listed, 40u);

  // Open some listed ports, hold others: the same ports stay listed.
  std::vector<pid_t> holders;
  for (size_t d = 0; d < before.size(); ++d)
    for (size_t p = 0; p < before[d].ports.size(); ++p) {
      const EnumPort& port = before[d].ports[p];
      if (p % 2 == 0) {
        EXPECT_EQ("SUCCEED", client->RequestText(port.number, "OPEN"));
      } else {
        holders.push_back(HoldOpen(port.path, "a-long-holder"));
      }
    }
  // Holders are looked up for all ports at once, once a second.
  std::vector<EnumDevice> after;
  EXPECT_TRUE(WaitUntil(
      [&] {
        after = Enumerate(*client);
        for (const EnumDevice& device : after)
          for (size_t p = 1; p < device.ports.size(); p += 2)
            if (device.ports[p].open != 2) return false;
        return !after.empty();
      },
      3000));
  for (const EnumDevice& device : before)
    for (size_t p = 1; p < device.ports.size(); p += 2)
      EXPECT_EQ("PORTBUSY",
                client->RequestText(device.ports[p].number, "GETPORTSTATE"));
  for (pid_t holder : holders) End(holder);
  ASSERT_EQ(before.size(), after.size());
  EXPECT_EQ(cut, after[0].details.at("cut"));
  for (size_t d = 0; d < before.size(); ++d) {
    ASSERT_EQ(before[d].ports.size(), after[d].ports.size()) << d;
    for (size_t p = 0; p < before[d].ports.size(); ++p) {
      EXPECT_EQ(before[d].ports[p].number, after[d].ports[p].number);
      EXPECT_EQ(p % 2 == 0 ? 1 : 2, after[d].ports[p].open);
    }
  }
  EXPECT_EQ(1u, m_daemon->CountInLog("ENUMERATE answer cut to 2048 bytes"));
}

}  // namespace
}  // namespace daemontest
