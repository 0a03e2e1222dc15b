// qernsmgr pty against the daemon and the simulator, with programs we did
// not write as its users: gammu (the same answers through the bridge as on
// a simulator pty directly), picocom at a terminal, a pyserial script; and
// the bridge's own promises: the link, its mode, a hang-up on pull-out and
// a new pty on return, nothing lost when the program reads late, a busy
// port refused with its holder named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "cli_script.h"
#include "pty_process.h"
#include "tool_harness.h"

namespace tooltest {
namespace {

// A program that opens a tty: raw, non-blocking, like a serial tool.
class TtyUser {
 public:
  explicit TtyUser(const std::string& path) {
    m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) return;
    struct termios mode;
    tcgetattr(m_fd, &mode);
    cfmakeraw(&mode);
    cfsetspeed(&mode, B115200);
    tcsetattr(m_fd, TCSANOW, &mode);
  }
  ~TtyUser() {
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  void Send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = write(m_fd, bytes.data() + at, bytes.size() - at);
      if (n > 0) {
        at += size_t(n);
      } else {
        struct pollfd p = {m_fd, POLLOUT, 0};
        if (poll(&p, 1, 5000) <= 0 || (p.revents & (POLLHUP | POLLERR))) return;
      }
    }
  }
  // What arrives until `until` was seen, `length` bytes came, the tty hung
  // up (`*hungUp`), or `timeoutMs` passed.
  std::string ReadUntil(const std::string& until, int timeoutMs,
                        size_t length = 0, bool* hungUp = nullptr) {
    std::string got;
    const int64_t end = NowMs() + timeoutMs;
    while (NowMs() < end) {
      if (!until.empty() && Contains(got, until)) break;
      if (length > 0 && got.size() >= length) break;
      struct pollfd p = {m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buffer[65536];
      ssize_t n = read(m_fd, buffer, sizeof(buffer));
      if (n > 0) {
        got.append(buffer, size_t(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (hungUp) *hungUp = true;
        break;
      }
    }
    return got;
  }

 private:
  int m_fd = -1;
};

std::string LinkTarget(const std::string& link) {
  char target[256];
  ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, size_t(n)) : "";
}

// A world with a bridge on one port, its link in the world's directory.
class PtyBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world.Start()) << world.Dir(); }
  std::string Link(const std::string& name = "ttyQ0") {
    return world.Dir() + "/" + name;
  }
  // Starts `qernsmgr pty SPEC --link LINK ...` and waits for the link.
  std::unique_ptr<Process> StartBridge(const std::string& spec,
                                       const std::string& link,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"pty", spec, "--link", link};
    args.insert(args.end(), extra.begin(), extra.end());
    auto bridge = world.StartCli(args, false);
    EXPECT_TRUE(bridge);
    if (!bridge) return bridge;
    EXPECT_TRUE(qern_test::WaitUntil(
        [&] { return !LinkTarget(link).empty() || !bridge->Running(); }, 10000))
        << bridge->Err();
    return bridge;
  }
  ModemWorld world;
};

// gammu's configuration for one device path.
std::string GammuConfig(const std::string& dir, const std::string& name,
                        const std::string& device) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "[gammu]\ndevice = " << device
                      << "\nconnection = at\n";
  return path;
}

// gammu's answer without its "Device : <path>" line, which names the path.
std::string WithoutDeviceLine(const std::string& text) {
  std::istringstream lines(text);
  std::string line, out;
  while (std::getline(lines, line))
    if (line.rfind("Device ", 0) != 0) out += line + "\n";
  return out;
}

struct GammuCase {
  const char* name;
  std::vector<std::string> command;
  const char* mustShow;  // a line that shows the simulator was understood
};
void PrintTo(const GammuCase& c, std::ostream* out) { *out << c.name; }

class GammuThroughBridgeTest : public PtyBridgeTest,
                               public ::testing::WithParamInterface<GammuCase> {
};

// Each command runs at the same time directly on the simulator's second AT
// interface and through the bridge on its first: the two modems are alike,
// so gammu must tell the same.
TEST_P(GammuThroughBridgeTest, SameAnswersAsDirectlyOnTheSimulator) {
  const GammuCase& c = GetParam();
  auto bridge = StartBridge("SIM0001:02", Link());
  ASSERT_TRUE(bridge && bridge->Running()) << bridge->Err();
  auto gammu = [&](const std::string& config) {
    std::vector<std::string> argv = {QERN_GAMMU_PATH, "-c", config};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    return argv;
  };
  RunResult direct, bridged;
  std::thread directRun([&] {
    direct = tooltest::Run(gammu(GammuConfig(world.Dir(), "direct.rc",
                                             world.LinkPath("SIM0001", 3))),
                           world.Dir(), "", 60000);
  });
  bridged = tooltest::Run(gammu(GammuConfig(world.Dir(), "bridge.rc", Link())),
                          world.Dir(), "", 60000);
  directRun.join();
  ASSERT_EQ(direct.exitCode, 0) << direct.out << direct.err;
  ASSERT_EQ(bridged.exitCode, 0) << bridged.out << bridged.err << bridge->Err();
  EXPECT_TRUE(Contains(direct.out, c.mustShow)) << direct.out;
  EXPECT_EQ(WithoutDeviceLine(bridged.out), WithoutDeviceLine(direct.out));
}

INSTANTIATE_TEST_SUITE_P(
    Gammu, GammuThroughBridgeTest,
    ::testing::Values(
        GammuCase{"identify",
                  {"--identify"},
                  "IMEI                 : 861234000000001"},
        GammuCase{"securitystatus", {"getsecuritystatus"}, "Nothing to enter."},
        GammuCase{"networkinfo", {"networkinfo"}, "LAC 00A1, CID 0001F2C3"},
        GammuCase{
            "storedsms", {"getsms", "1", "1"}, "Hello from the simulator"}),
    [](const ::testing::TestParamInfo<GammuCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(PtyBridgeTest, PyserialThousandExchangesInOrder) {
  auto bridge = StartBridge(std::to_string(world.PortOf("SIM0001", 2)), Link());
  ASSERT_TRUE(bridge && bridge->Running()) << bridge->Err();
  RunResult run =
      tooltest::Run({QERN_PYTHON_PATH, QERN_PYSERIAL_SCRIPT, Link(), "1000"},
                    world.Dir(), "", 60000);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "1000 exchanges in order")) << run.out;
  EXPECT_TRUE(bridge->Running());
  bridge->Signal(SIGTERM);
  EXPECT_EQ(bridge->Wait(10000), 143) << bridge->Err();
  EXPECT_FALSE(Contains(bridge->Err(), "failed")) << bridge->Err();
}

TEST_F(PtyBridgeTest, PicocomKeysReachTheModemAndItsQuitKeyWorks) {
  auto bridge = StartBridge("SIM0001:02", Link());
  ASSERT_TRUE(bridge && bridge->Running()) << bridge->Err();
  PtyProcess picocom({QERN_PICOCOM_PATH, "-b", "115200", Link()});
  ASSERT_TRUE(picocom.Start());
  ASSERT_TRUE(picocom.WaitFor("Terminal ready")) << picocom.Screen();
  picocom.Type("AT+CGMI\r");
  ASSERT_TRUE(picocom.WaitFor("Qern\r\n\r\nOK")) << picocom.Screen();
  picocom.Type("ATI\r");
  ASSERT_TRUE(picocom.WaitFor("IMEI: 861234000000001")) << picocom.Screen();
  picocom.Type("AT+NOSUCH\r");
  ASSERT_TRUE(picocom.WaitFor("ERROR")) << picocom.Screen();
  picocom.Type("\x01\x18");  // C-a C-x: picocom's quit
  EXPECT_EQ(picocom.Wait(10000), 0) << picocom.Screen();
  EXPECT_TRUE(bridge->Running()) << bridge->Err();
}

// gammu is running when the device goes: one gammu session (batch mode,
// commands from its standard input) identifies the modem, the device is
// pulled out, and gammu's next command fails with its own error. The
// bridge's pty hangs up, and when the device is back the link names a new
// pty on which gammu works again.
TEST_F(PtyBridgeTest, PullOutDuringGammuHangsUpAndTheBridgeRecovers) {
  auto bridge = StartBridge("SIM0001:02", Link(), {"--wait"});
  ASSERT_TRUE(bridge && bridge->Running()) << bridge->Err();
  const std::string config = GammuConfig(world.Dir(), "bridge.rc", Link());
  // At a terminal, as a user types the commands (and so line-buffered).
  PtyProcess gammu({QERN_GAMMU_PATH, "-c", config, "batch", "-"});
  ASSERT_TRUE(gammu.Start());
  gammu.Type("identify\n");
  // The IMSI is the last thing identify asks for: gammu is idle after it.
  ASSERT_TRUE(gammu.WaitFor("SIM IMSI             : 001014000000001", 30000))
      << gammu.Screen();
  world.Control("pullout SIM0001");
  EXPECT_TRUE(
      qern_test::WaitUntil([&] { return LinkTarget(Link()).empty(); }, 10000))
      << "the link stays while the device is away";
  gammu.Type("networkinfo\n\x04");  // then the end of input
  EXPECT_TRUE(gammu.WaitFor("Error writing to the device", 30000))
      << gammu.Screen();
  const int code = gammu.Wait(30000);
  EXPECT_NE(code, 0) << gammu.Screen();
  EXPECT_NE(code, -1) << "gammu did not end: " << gammu.Screen();
  world.Control("insert SIM0001");
  ASSERT_TRUE(qern_test::WaitUntil(
      // A new pty (the kernel may give it the old one's number).
      [&] {
        return !LinkTarget(Link()).empty() &&
               Contains(bridge->Err(), "is back: on ");
      },
      15000))
      << bridge->Err();
  RunResult again = tooltest::Run({QERN_GAMMU_PATH, "-c", config, "--identify"},
                                  world.Dir(), "", 60000);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_TRUE(Contains(again.out, "861234000000001")) << again.out;
  EXPECT_TRUE(Contains(bridge->Err(), "is back")) << bridge->Err();
}

TEST_F(PtyBridgeTest, WithoutWaitAPullOutHangsUpAndEndsWithStatus3) {
  auto bridge = StartBridge("SIM0001:03", Link());
  ASSERT_TRUE(bridge && bridge->Running()) << bridge->Err();
  TtyUser user(Link());
  ASSERT_TRUE(user.ok());
  user.Send("AT\r");
  ASSERT_TRUE(Contains(user.ReadUntil("OK\r\n", 5000), "OK\r\n"));
  world.Control("pullout SIM0001");
  bool hungUp = false;
  user.ReadUntil("", 10000, 0, &hungUp);
  EXPECT_TRUE(hungUp) << "the program's reads did not end";
  EXPECT_EQ(bridge->Wait(10000), 3) << bridge->Err();
  EXPECT_TRUE(Contains(bridge->Err(), "is gone")) << bridge->Err();
  EXPECT_TRUE(LinkTarget(Link()).empty());
}

// A data call carries bytes; a program that reads late loses none: the
// bridge stops reading the port and the daemon and the modem wait.
TEST_F(PtyBridgeTest, DataCallLosesNothingWhenTheProgramReadsLate) {
  auto bridge = StartBridge("SIM0001:03", Link());
  ASSERT_TRUE(bridge && bridge->Running()) << bridge->Err();
  TtyUser user(Link());
  ASSERT_TRUE(user.ok());
  user.Send("ATD*99#\r");
  ASSERT_TRUE(Contains(user.ReadUntil("CONNECT\r\n", 5000), "CONNECT\r\n"));
  std::string pattern;
  for (int i = 0; pattern.size() < 768 * 1024; ++i)
    pattern += std::to_string(i) + (i % 16 == 15 ? '\n' : ' ');
  // The writer blocks once every buffer on the way is full; the reader
  // starts only after a pause.
  std::thread writer([&] { user.Send(pattern); });
  usleep(1500 * 1000);
  std::string back = user.ReadUntil("", 60000, pattern.size());
  writer.join();
  EXPECT_EQ(back.size(), pattern.size());
  EXPECT_TRUE(back == pattern) << "the loopback's bytes differ";
  // Past a second of silence, +++ returns to commands.
  usleep(1100 * 1000);
  user.Send("+++");
  EXPECT_TRUE(Contains(user.ReadUntil("OK\r\n", 5000), "OK\r\n"));
  user.Send("AT+CGMI\r");
  EXPECT_TRUE(Contains(user.ReadUntil("OK\r\n", 5000), "Qern"));
  EXPECT_FALSE(Contains(bridge->Err(), "failed")) << bridge->Err();
}

TEST_F(PtyBridgeTest, LinkModeAndGroupAreSetAndTheLinkGoesOnSigterm) {
  const gid_t group = getgid();
  auto bridge =
      StartBridge("SIM0001:02", Link(),
                  {"--mode", "0640", "--group", std::to_string(group)});
  ASSERT_TRUE(bridge && bridge->Running()) << bridge->Err();
  const std::string pty = LinkTarget(Link());
  EXPECT_TRUE(Contains(bridge->Out(), pty + "\n")) << bridge->Out();
  struct stat info;
  ASSERT_EQ(stat(pty.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_gid, group);
  // A second bridge on another port of the same modem runs beside it.
  auto second = StartBridge("SIM0001:03", Link("ttyQ1"));
  ASSERT_TRUE(second && second->Running()) << second->Err();
  TtyUser one(Link()), two(Link("ttyQ1"));
  // Line settings are the pty's own: taken as set (a Linux pty keeps the
  // rate and the stop bits; it forces 8 bits without parity), and the
  // bytes go on.
  for (speed_t rate : {B9600, B460800}) {
    struct termios mode;
    ASSERT_EQ(tcgetattr(one.fd(), &mode), 0);
    cfsetspeed(&mode, rate);
    mode.c_cflag |= CSTOPB;
    ASSERT_EQ(tcsetattr(one.fd(), TCSANOW, &mode), 0);
    ASSERT_EQ(tcgetattr(one.fd(), &mode), 0);
    EXPECT_EQ(cfgetospeed(&mode), rate);
    EXPECT_TRUE(mode.c_cflag & CSTOPB);
    one.Send("AT\r");
    EXPECT_TRUE(Contains(one.ReadUntil("OK\r\n", 5000), "OK\r\n"));
  }
  one.Send("AT+CGSN\r");
  two.Send("AT+CGMM\r");
  EXPECT_TRUE(Contains(one.ReadUntil("OK\r\n", 5000), "861234000000001"));
  EXPECT_TRUE(Contains(two.ReadUntil("OK\r\n", 5000), "Sim Modem"));
  bridge->Signal(SIGTERM);
  EXPECT_EQ(bridge->Wait(10000), 143) << bridge->Err();
  EXPECT_TRUE(LinkTarget(Link()).empty()) << "the link was left behind";
  EXPECT_FALSE(LinkTarget(Link("ttyQ1")).empty());
  // Its port is closed again: a bridge can take it at once.
  auto third = StartBridge("SIM0001:02", Link());
  ASSERT_TRUE(third && third->Running()) << third->Err();
}

TEST_F(PtyBridgeTest, RefusesWhatItMustNotTake) {
  // A port another client holds: refused, the holder named.
  auto term = world.StartCli(
      {"term", std::to_string(world.PortOf("SIM0001", 2))}, true);
  ASSERT_TRUE(term);
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return Contains(term->Err(), "connected to"); }, 10000))
      << term->Err();
  RunResult busy = world.Cli({"pty", "SIM0001:02", "--link", Link()});
  EXPECT_EQ(busy.exitCode, 5) << busy.err;
  EXPECT_TRUE(Contains(busy.err, "open by a client of the server")) << busy.err;
  EXPECT_TRUE(LinkTarget(Link()).empty());
  // A port another program holds (the tty opened directly): its name.
  {
    TtyUser holder(world.LinkPath("SIM0001", 3));
    ASSERT_TRUE(holder.ok());
    RunResult held = world.Cli({"pty", "SIM0001:03"});
    EXPECT_EQ(held.exitCode, 5) << held.err;
    EXPECT_TRUE(Contains(held.err, "the port is busy: held by ")) << held.err;
    EXPECT_TRUE(Contains(held.err, " (pid " + std::to_string(getpid()) + ")"))
        << held.err;
  }
  // A file where the link should be is left alone.
  const std::string file = Link("plain");
  std::ofstream(file) << "keep";
  RunResult blocked = world.Cli({"pty", "SIM0001:03", "--link", file});
  EXPECT_EQ(blocked.exitCode, 6) << blocked.err;
  EXPECT_TRUE(Contains(blocked.err, "is not a symbolic link")) << blocked.err;
  EXPECT_EQ(qern_test::ReadFile(file), "keep");
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"pty", "SIM0009:02"}, 4, "unknown port SIM0009:02"},
      {{"pty", "SIM0001"}, 64, "not a port"},
      {{"pty", "SIM0001:02", "--mode", "0999"}, 64, "octal"},
      {{"pty", "SIM0001:02", "--mode", "01777"}, 64, "octal"},
      {{"pty"}, 64, "pty takes one PORT"},
      {{"list", "--link", "x"}, 64, "options of pty"},
  };
  for (const Case& c : cases) {
    RunResult run = world.Cli(c.args);
    EXPECT_EQ(run.exitCode, c.code) << c.args[0] << " " << run.err;
    EXPECT_TRUE(Contains(run.err, c.says)) << run.err;
  }
}

// A server that refuses every write: each failure is reported with its
// reason, the bridge goes on, and at the end it says how many failed.
TEST(PtyBridgePeerTest, FailedWritesAreReportedAndCounted) {
  qern_test::RuntimeDir runtime;
  qern_test::TempDir dir("pty");
  qern_test::ScriptedPeer peer(kPipeName);
  Script script;
  script.writeResult = "FAILED";
  ScriptedServerRun server(peer, script);
  const std::string link = dir.File("ttyQ0");
  Process bridge(
      {QERN_CLI_PATH, "--log-dir", dir.Path(), "pty", "5", "--link", link},
      dir.Path(), "bridge");
  ASSERT_TRUE(bridge.Start());
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return !LinkTarget(link).empty() || !bridge.Running(); }, 10000))
      << bridge.Err();
  TtyUser user(link);
  ASSERT_TRUE(user.ok());
  user.Send("AT\r");
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] {
        return Contains(bridge.Err(), "writing 3 byte(s) to port 5 failed");
      },
      10000))
      << bridge.Err();
  user.Send("ATI\r");
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] {
        return Contains(bridge.Err(), "writing 4 byte(s) to port 5 failed");
      },
      10000))
      << bridge.Err();
  EXPECT_TRUE(bridge.Running());
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(10000), 143) << bridge.Err();
  EXPECT_TRUE(Contains(bridge.Err(), "2 write(s) to port 5 failed"))
      << bridge.Err();
  EXPECT_TRUE(LinkTarget(link).empty());
}

}  // namespace
}  // namespace tooltest
