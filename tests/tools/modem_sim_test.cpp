// The modem simulator over its pseudo-terminals, without the daemon: AT
// answers byte for byte, echo, the SIM PIN, unsolicited results, pulling
// out and plugging in, and cleaning up.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "tool_harness.h"

namespace tooltest {
namespace {

// The host side of one simulated interface, opened like a program would.
class HostPort {
 public:
  explicit HostPort(const std::string& link) {
    m_fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0) return;
    struct termios mode;
    tcgetattr(m_fd, &mode);
    cfmakeraw(&mode);
    tcsetattr(m_fd, TCSANOW, &mode);
  }
  ~HostPort() {
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }

  // Everything that arrives until `until` has been seen or `timeoutMs`
  // passed. `hungUp` tells whether the device side went away.
  std::string ReadUntil(const std::string& until, int timeoutMs,
                        bool* hungUp = nullptr) {
    std::string got;
    int64_t end = NowMs() + timeoutMs;
    while (NowMs() < end && (until.empty() || !Contains(got, until))) {
      struct pollfd p = {m_fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buffer[512];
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
  std::string Ask(const std::string& command, const std::string& until) {
    std::string line = command + "\r";
    EXPECT_EQ(write(m_fd, line.data(), line.size()), ssize_t(line.size()));
    return ReadUntil(until, 3000);
  }

 private:
  int m_fd = -1;
};

class ModemSimTest : public ::testing::Test {
 protected:
  void StartSim(std::vector<std::string> options = {}) {
    world = std::make_unique<ModemWorld>(std::move(options));
    ASSERT_TRUE(world->StartSimulator()) << world->Simulator()->Err();
  }
  bool LinkExists(const std::string& serial, int iface) {
    struct stat info;
    return lstat(world->LinkPath(serial, iface).c_str(), &info) == 0;
  }
  std::unique_ptr<ModemWorld> world;
};

TEST_F(ModemSimTest, AnswersAtCommandsLikeAModem) {
  StartSim();
  HostPort port(world->LinkPath("SIM0001", 2));
  ASSERT_TRUE(port.ok());
  ASSERT_EQ(port.Ask("ATE0", "OK\r\n"), "ATE0\r\r\nOK\r\n");
  struct Case {
    const char* command;
    const char* answer;
  } cases[] = {
      {"AT", "\r\nOK\r\n"},
      {"ATI",
       "\r\nManufacturer: Qern\r\nModel: Sim Modem\r\nRevision: QSM01A01"
       "\r\nIMEI: 861234000000001\r\n+GCAP: +CGSM\r\n\r\nOK\r\n"},
      {"AT+CGMI", "\r\nQern\r\n\r\nOK\r\n"},
      {"at+cgmm", "\r\nSim Modem\r\n\r\nOK\r\n"},
      {"AT+CGSN", "\r\n861234000000001\r\n\r\nOK\r\n"},
      {"AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
      {"AT+CPIN=\"1234\"", "\r\nOK\r\n"},
      {"AT+COPS?", "\r\n+COPS: 0,0,\"Qern Net\",7\r\n\r\nOK\r\n"},
      {"AT+CREG?", "\r\n+CREG: 0,1\r\n\r\nOK\r\n"},
      {"ATD+123456;", "\r\nNO CARRIER\r\n"},
      {"AT+NOSUCH", "\r\nERROR\r\n"},
      {"ATX9", "\r\nERROR\r\n"},
  };
  for (const Case& c : cases) {
    std::string last = Contains(c.answer, "NO CARRIER") ? "NO CARRIER\r\n"
                       : Contains(c.answer, "ERROR")    ? "ERROR\r\n"
                                                        : "OK\r\n";
    EXPECT_EQ(port.Ask(c.command, last), c.answer) << c.command;
  }
  // The signal quality is a plausible value in the +CSQ format.
  std::string csq = port.Ask("AT+CSQ", "OK\r\n");
  EXPECT_TRUE(Contains(csq, "\r\n+CSQ: ")) << csq;
  EXPECT_TRUE(Contains(csq, ",99\r\n\r\nOK\r\n")) << csq;
  // Text without the AT prefix gets no answer at all.
  EXPECT_EQ(port.Ask("HELLO", "never"), "");
}

// What SMS and network clients ask, in the order they ask it: settings
// stay for the commands after them. The stored message is an SMS-DELIVER
// from +15551234567, "Hello from the simulator", 26/12/24 10:30:00 UTC.
TEST_F(ModemSimTest, AnswersWhatSmsAndNetworkClientsAsk) {
  StartSim();
  HostPort port(world->LinkPath("SIM0001", 2));
  ASSERT_TRUE(port.ok());
  port.Ask("ATE0", "OK\r\n");
  const struct Case {
    const char* command;
    const char* answer;
  } cases[] = {
      {"AT+CIMI", "\r\n001014000000001\r\n\r\nOK\r\n"},
      {"AT+CFUN=1", "\r\nOK\r\n"},
      {"AT+CFUN?", "\r\n+CFUN: 1\r\n\r\nOK\r\n"},
      {"AT+CSCS=\"GSM\"", "\r\nOK\r\n"},
      {"AT+CSCS?", "\r\n+CSCS: \"GSM\"\r\n\r\nOK\r\n"},
      {"AT+CSCS=\"KOI8\"", "\r\nERROR\r\n"},
      {"AT+CREG=2", "\r\nOK\r\n"},
      {"AT+CREG?", "\r\n+CREG: 2,1,\"00A1\",\"0001F2C3\"\r\n\r\nOK\r\n"},
      {"AT+CGREG?", "\r\n+CGREG: 0,1\r\n\r\nOK\r\n"},
      {"AT+COPS=3,2", "\r\nOK\r\n"},
      {"AT+COPS?", "\r\n+COPS: 0,2,\"00101\",7\r\n\r\nOK\r\n"},
      {"AT+CGATT?", "\r\n+CGATT: 1\r\n\r\nOK\r\n"},
      {"AT+CPMS=\"SM\",\"SM\"", "\r\n+CPMS: 1,20,1,20,1,20\r\n\r\nOK\r\n"},
      {"AT+CPMS=\"ME\"", "\r\n+CMS ERROR: 302\r\n"},
      {"AT+CMGF=0", "\r\nOK\r\n"},
      {"AT+CMGR=1",
       "\r\n+CMGR: 0,,40\r\n07915155000000F0040B915155214365F7000062214201"
       "03000018C8329BFD0699E5EF36888E2E83E6E9769D1DA6BFE5\r\n\r\nOK\r\n"},
      {"AT+CMGR=7", "\r\n+CMS ERROR: 321\r\n"},
      {"AT+CMGF=1", "\r\nOK\r\n"},
      // Read once above: no longer unread.
      {"AT+CMGL=\"REC UNREAD\"", "\r\nOK\r\n"},
      {"AT+CMGL=\"ALL\"",
       "\r\n+CMGL: 1,\"REC READ\",\"+15551234567\",,\"26/12/24,10:30:00+00\""
       "\r\nHello from the simulator\r\n\r\nOK\r\n"},
      {"AT+CMGD=1", "\r\nOK\r\n"},
      {"AT+CMGR=1", "\r\n+CMS ERROR: 321\r\n"},
  };
  for (const Case& c : cases) {
    const std::string answer = c.answer;
    const std::string last =
        answer.substr(answer.rfind("\r\n", answer.size() - 3) + 2);
    EXPECT_EQ(port.Ask(c.command, last), answer) << c.command;
  }
}

// ATD*99# connects a data call: bytes come back as sent (a loopback),
// "+++" inside data is data, "+++" after a second of silence returns to
// commands, ATO goes back to the call and ATH ends it.
TEST_F(ModemSimTest, DataCallCarriesBytesUntilTheEscape) {
  StartSim();
  HostPort port(world->LinkPath("SIM0001", 3));
  ASSERT_TRUE(port.ok());
  port.Ask("ATE0", "OK\r\n");
  EXPECT_EQ(port.Ask("ATD*99***1#", "\r\n"), "\r\nCONNECT\r\n");
  // Right after CONNECT "+++" is not an escape yet: no guard time passed.
  EXPECT_EQ(port.Ask("x+++AT", "AT\r"), "x+++AT\r");
  // After a silence, "+++" behind data in the same write is data too.
  usleep(1100 * 1000);
  EXPECT_EQ(port.Ask("y+++", "+++\r"), "y+++\r");
  usleep(1100 * 1000);
  EXPECT_EQ(port.Ask("+++", "OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(port.Ask("AT+CGMI", "OK\r\n"), "\r\nQern\r\n\r\nOK\r\n");
  EXPECT_EQ(port.Ask("ATO", "\r\n"), "\r\nCONNECT\r\n");
  EXPECT_EQ(port.Ask("ping", "\r"), "ping\r");
  usleep(1100 * 1000);
  port.Ask("+++", "OK\r\n");
  EXPECT_EQ(port.Ask("ATH", "OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(port.Ask("ATO", "\r\n"), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(port.Ask("ATD+15551234567;", "\r\n"), "\r\nNO CARRIER\r\n");
}

TEST_F(ModemSimTest, EchoFollowsAte) {
  StartSim();
  HostPort port(world->LinkPath("SIM0001", 3));  // the modem interface
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(port.Ask("AT", "OK\r\n"), "AT\r\r\nOK\r\n");  // echo at start
  EXPECT_EQ(port.Ask("ATE0", "OK\r\n"), "ATE0\r\r\nOK\r\n");
  EXPECT_EQ(port.Ask("AT", "OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(port.Ask("ATE1", "OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(port.Ask("AT", "OK\r\n"), "AT\r\r\nOK\r\n");
  // A typing mistake erased with a backspace.
  EXPECT_EQ(port.Ask("ATE0", "OK\r\n"), "ATE0\r\r\nOK\r\n");
  EXPECT_EQ(port.Ask("AT+CGMX\bI", "OK\r\n"), "\r\nQern\r\n\r\nOK\r\n");
}

// The log without the test's directory and the pty paths, whose process
// ids and numbers may hold any digits (a PIN among them).
std::string WithoutPaths(std::string log, const std::string& dir) {
  for (size_t at; (at = log.find(dir)) != std::string::npos;)
    log.erase(at, dir.size());
  const std::string pts = "/dev/pts/";
  for (size_t at; (at = log.find(pts)) != std::string::npos;) {
    size_t end = at + pts.size();
    while (end < log.size() && isdigit(static_cast<unsigned char>(log[end])))
      ++end;
    log.erase(at, end - at);
  }
  return log;
}

TEST_F(ModemSimTest, LockedSimNeedsItsPinWhichIsNeverLogged) {
  StartSim({"--sim-locked", "--pin", "5926"});
  HostPort port(world->LinkPath("SIM0001", 2));
  ASSERT_TRUE(port.ok());
  port.Ask("ATE0", "OK\r\n");
  EXPECT_EQ(port.Ask("AT+CPIN?", "OK\r\n"), "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  EXPECT_EQ(port.Ask("AT+COPS?", "\r\n"),
            "\r\n+CME ERROR: SIM PIN required\r\n");
  EXPECT_EQ(port.Ask("AT+CPIN=\"1111\"", "password\r\n"),
            "\r\n+CME ERROR: incorrect password\r\n");
  EXPECT_EQ(port.Ask("AT+CPIN=\"5926\"", "OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(port.Ask("AT+CPIN?", "OK\r\n"), "\r\n+CPIN: READY\r\n\r\nOK\r\n");
  EXPECT_TRUE(Contains(port.Ask("AT+COPS?", "OK\r\n"), "Qern Net"));
  const std::string log = WithoutPaths(world->Simulator()->Err(), world->Dir());
  EXPECT_TRUE(Contains(log, "AT+CPIN=<hidden>")) << log;
  EXPECT_FALSE(Contains(log, "5926")) << log;
  EXPECT_FALSE(Contains(log, "1111")) << log;
}

TEST_F(ModemSimTest, UnsolicitedResultsOnlyWhenAsked) {
  StartSim({"--unsolicited", "1"});
  HostPort port(world->LinkPath("SIM0001", 2));
  ASSERT_TRUE(port.ok());
  std::string got = port.ReadUntil("99\r\n", 5000);
  EXPECT_TRUE(Contains(got, "\r\n+CSQ: ")) << got;
  HostPort diag(world->LinkPath("SIM0001", 0));  // not an AT interface
  EXPECT_EQ(diag.ReadUntil("", 1500), "");

  world.reset();
  StartSim();
  HostPort quiet(world->LinkPath("SIM0001", 2));
  EXPECT_EQ(quiet.ReadUntil("", 1500), "");
}

TEST_F(ModemSimTest, NonAtInterfacesSwallowData) {
  StartSim();
  for (int iface : {0, 1}) {
    HostPort port(world->LinkPath("SIM0001", iface));
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(port.Ask("AT", "never"), "") << iface;
  }
}

TEST_F(ModemSimTest, PullOutHangsUpAndPlugInMakesNewPorts) {
  StartSim({"--devices", "2"});
  for (const char* serial : {"SIM0001", "SIM0002"})
    for (int iface = 0; iface < 4; ++iface)
      ASSERT_TRUE(LinkExists(serial, iface)) << serial << iface;

  // One device through the control FIFO: its links go, its ptys hang up,
  // the other device stays.
  HostPort open2(world->LinkPath("SIM0002", 2));
  ASSERT_TRUE(open2.ok());
  world->Control("pullout SIM0002");
  bool hungUp = false;
  open2.ReadUntil("never", 3000, &hungUp);
  EXPECT_TRUE(hungUp);
  ASSERT_TRUE(
      qern_test::WaitUntil([&] { return !LinkExists("SIM0002", 2); }, 3000));
  for (int iface = 0; iface < 4; ++iface) {
    EXPECT_FALSE(LinkExists("SIM0002", iface));
    EXPECT_TRUE(LinkExists("SIM0001", iface));
  }
  world->Control("insert SIM0002");
  ASSERT_TRUE(
      qern_test::WaitUntil([&] { return LinkExists("SIM0002", 3); }, 3000));
  HostPort back(world->LinkPath("SIM0002", 2));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(Contains(back.Ask("AT+CGSN", "OK\r\n"), "861234000000002"));

  // Every device by signal.
  world->Simulator()->Signal(SIGUSR1);
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return !LinkExists("SIM0001", 0) && !LinkExists("SIM0002", 0); },
      3000));
  world->Simulator()->Signal(SIGUSR2);
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return LinkExists("SIM0001", 3) && LinkExists("SIM0002", 3); },
      3000));
  HostPort first(world->LinkPath("SIM0001", 2));
  EXPECT_TRUE(Contains(first.Ask("AT", "OK\r\n"), "OK"));
}

TEST_F(ModemSimTest, EndsOnSignalAndRemovesWhatItMade) {
  for (int sig : {SIGTERM, SIGINT}) {
    StartSim({"--devices", "2"});
    // Only its own links go: another program's link stays.
    std::string other = world->LinkDir() + "/not-ours";
    ASSERT_EQ(symlink("/dev/null", other.c_str()), 0);
    world->Simulator()->Signal(sig);
    EXPECT_EQ(world->Simulator()->Wait(5000), 0) << sig;
    EXPECT_FALSE(LinkExists("SIM0001", 2));
    EXPECT_FALSE(LinkExists("SIM0002", 0));
    struct stat info;
    EXPECT_EQ(lstat(other.c_str(), &info), 0);
    EXPECT_NE(lstat((world->Dir() + "/control").c_str(), &info), 0);
  }
}

TEST_F(ModemSimTest, ReplacesStaleLinksOfAnEarlierRun) {
  world = std::make_unique<ModemWorld>();
  mkdir(world->LinkDir().c_str(), 0755);
  std::string stale = world->LinkPath("SIM0001", 2);
  ASSERT_EQ(symlink("/dev/pts/nonexistent", stale.c_str()), 0);
  ASSERT_TRUE(world->StartSimulator()) << world->Simulator()->Err();
  HostPort port(stale);
  ASSERT_TRUE(port.ok());
  EXPECT_TRUE(Contains(port.Ask("AT", "OK\r\n"), "OK"));
}

TEST_F(ModemSimTest, RefusesABadCommandLine) {
  ModemWorld scratch;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string text;  // all of stdout (exit 0) or stderr (exit 2)
  } cases[] = {
      {{}, 2, "--link-dir is required"},
      {{"--devices", "0", "--link-dir", scratch.LinkDir()},
       2,
       "--devices takes a number from 1 to 16"},
      {{"--pin", "12ab", "--link-dir", scratch.LinkDir()},
       2,
       "--pin takes digits only"},
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--version"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {QERN_SIM_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult result = tooltest::Run(argv, scratch.Dir(), "", 5000);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    if (c.exitCode == 2) {
      // The error and a pointer to the help, not the help itself.
      EXPECT_EQ(result.err, "qernsmgr-modem-sim: " + c.text +
                                "\nsee qernsmgr-modem-sim --help\n");
      EXPECT_EQ(result.out, "");
    } else if (c.args[0] == "--version") {
      EXPECT_EQ(result.out, "qernsmgr-modem-sim " QERN_VERSION_TEXT "\n");
    } else {
      EXPECT_EQ(result.out.rfind("Usage: qernsmgr-modem-sim", 0), 0u)
          << result.out;
    }
  }
}

}  // namespace
}  // namespace tooltest
