// Fairness end to end against the real daemon: one process or user cannot
// lock others out (idle connections, connect loops), a program opening a
// tty between two OPENs is always seen, SIGHUP and SIGTERM behave as an
// operator expects, and a client cannot flood the log.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "daemon_fixture.h"

namespace daemontest {
namespace {

class DaemonFair : public DaemonFixture {
 protected:
  void SetUp() override {
    m_modem = Plug("usb-Acme_Modem_X100_SN123-if00-port0");
  }
  std::unique_ptr<PtyInterface> m_modem;
};

// A child process that opens `count` connections and keeps them idle
// until killed. Returns its pid once it has tried them all.
pid_t IdleHog(const std::string& socket, int count) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<RawClient>());
      clients.back()->Connect(socket);
    }
    (void)!write(ready[1], "1", 1);
    for (;;) pause();
  }
  char ok = '0';
  (void)!read(ready[0], &ok, 1);
  close(ready[0]);
  close(ready[1]);
  return pid;
}

// A child process that connects and closes again in a loop.
pid_t Churner(const std::string& socket) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) {
      RawClient client;
      client.Connect(socket);
    }
  }
  return pid;
}

void End(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Milliseconds from connecting to the answer of a GETPORTSTATE; -1 when
// there is none.
int64_t ServedWithin(const std::string& socket, int32_t port) {
  const int64_t start = NowMs();
  RawClient client;
  if (!client.Connect(socket)) return -1;
  std::optional<Frame> answer = client.Request(port, "GETPORTSTATE");
  if (!answer || answer->Text() != "PORTFREE") return -1;
  return NowMs() - start;
}

TEST_F(DaemonFair, IdleConnectionsOfOneProcessLockNobodyOut) {
  struct Case {
    const char* what;
    std::vector<std::string> settings;
    const char* logged;  // how the hog's surplus is turned away
  };
  const Case cases[] = {
      {"the process limit", {}, "connections of this process"},
      {"a full table",
       {"--clients-per-process", "1000", "--clients-per-user", "1000"},
       "client table full: closing the longest-idle connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartDaemon(c.settings);
    auto first = Connect();
    const int32_t port = WaitForPort(*first, m_modem->slavePath());
    first->Close();
    const pid_t hog = IdleHog(m_daemon->socketPath(), 300);
    ASSERT_GT(hog, 0);
    // The hog's connections are all idle: one more client is served.
    const int64_t ms = ServedWithin(m_daemon->socketPath(), port);
    EXPECT_GE(ms, 0) << m_daemon->Log();
    EXPECT_LT(ms, 1000) << "served after " << ms << " ms";
    RecordProperty(std::string("served_ms_") + (c.settings.empty() ? "a" : "b"),
                   std::to_string(ms));
    EXPECT_TRUE(m_daemon->WaitForLog(c.logged, 2000)) << m_daemon->Log();
    EXPECT_LE(m_daemon->CountInLog(c.logged), 5u) << "repeats are limited";
    End(hog);
    EXPECT_EQ(0, m_daemon->Stop());
    m_daemon.reset();
  }
}

TEST_F(DaemonFair, ConnectLoopKeepsNoNewcomerWaiting) {
  StartDaemon();
  auto first = Connect();
  const int32_t port = WaitForPort(*first, m_modem->slavePath());
  first->Close();
  const pid_t churn = Churner(m_daemon->socketPath());
  ASSERT_GT(churn, 0);
  usleep(100 * 1000);  // the loop is running
  int64_t slowest = 0;
  for (int i = 0; i < 20; ++i) {
    const int64_t ms = ServedWithin(m_daemon->socketPath(), port);
    EXPECT_GE(ms, 0) << "newcomer " << i << " not served";
    slowest = std::max(slowest, ms);
  }
  End(churn);
  EXPECT_LT(slowest, 1000) << "slowest newcomer: " << slowest << " ms";
  RecordProperty("slowest_newcomer_ms", std::to_string(slowest));
}

// A program that opens the tty while it is not ours, at any moment before
// our next OPEN, is named and the OPEN refused; the shared holder look is
// never what an OPEN relies on.
TEST_F(DaemonFair, ProgramOpeningBetweenTwoOpensIsAlwaysSeen) {
  StartDaemon();
  auto client = Connect();
  const int32_t port = WaitForPort(*client, m_modem->slavePath());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ("SUCCEED", client->RequestText(port, "OPEN"));
    ASSERT_EQ("SUCCEED", client->RequestText(port, "CLOSE"));
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t other = fork();
    if (other == 0) {
      prctl(PR_SET_NAME, "sneaky-opener");
      // Our closed descriptor may still drain (and keep the tty exclusive)
      // for a moment.
      int fd = -1;
      for (int i = 0; i < 200 && fd < 0; ++i) {
        fd = open(m_modem->slavePath().c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) usleep(10 * 1000);
      }
      (void)!write(ready[1], fd >= 0 ? "1" : "0", 1);
      for (;;) pause();
    }
    char ok = '0';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ('1', ok);
    const std::string answer = client->RequestText(port, "OPEN");
    EXPECT_EQ(0u, answer.find("FAILED: " + m_modem->slavePath() +
                              " is held by another program (pid " +
                              std::to_string(other) + " sneaky-opener"))
        << answer << "\n"
        << m_daemon->Log();
    End(other);
  }
}

TEST_F(DaemonFair, HangupAppliesTheFileAndKeepsEveryClient) {
  const std::string config = m_tmp.Sub("etc") + "/commmgr.conf";
  auto writeConfig = [&config](const std::string& text) {
    const std::string temporary = config + ".new";
    std::ofstream(temporary) << text;
    chmod(temporary.c_str(), 0600);
    rename(temporary.c_str(), config.c_str());
  };
  writeConfig("clients-per-process = 2\n");
  StartDaemon({"--config", config});
  auto one = Connect();
  auto two = Connect();
  const int32_t port = WaitForPort(*one, m_modem->slavePath());
  ASSERT_EQ("SUCCEED", one->RequestText(port, "OPEN"));
  auto three = std::make_unique<RawClient>();
  three->Connect(m_daemon->socketPath());
  EXPECT_TRUE(three->WaitClosed(2000)) << "a third connection is refused";

  writeConfig("clients-per-process = 4\nsocket-mode = 0o640\n");
  ASSERT_EQ(0, kill(m_daemon->pid(), SIGHUP));
  ASSERT_TRUE(m_daemon->WaitForLog("settings read again", 3000))
      << m_daemon->Log();
  EXPECT_TRUE(m_daemon->WaitForLog(
      "changed settings that take a restart to apply: socket-mode", 1000));
  auto four = Connect();
  auto five = Connect();
  EXPECT_EQ("PORTBUSY", five->RequestText(port, "GETPORTSTATE"))
      << "a fourth and fifth connection are taken now";
  EXPECT_EQ("PORTOPEN", one->RequestText(port, "GETPORTSTATE"))
      << "the port stayed open";
  EXPECT_EQ("PORTBUSY", two->RequestText(port, "GETPORTSTATE"));

  // A broken file changes nothing and ends nothing.
  writeConfig("clients-per-process = many\n");
  ASSERT_EQ(0, kill(m_daemon->pid(), SIGHUP));
  EXPECT_TRUE(m_daemon->WaitForLog("settings not changed", 3000));
  EXPECT_EQ("PORTOPEN", one->RequestText(port, "GETPORTSTATE"));
}

TEST_F(DaemonFair, TerminateDeliversTheAnswersQueued) {
  StartDaemon();
  auto client = Connect();
  const int32_t port = WaitForPort(*client, m_modem->slavePath());
  usleep(100 * 1000);
  const size_t before = m_daemon->CountInLog("frame command");
  // Requests whose answers pile up while the client does not read.
  const int sent = 600;
  for (int i = 0; i < sent; ++i)
    if (!client->SendControl(port, "ENUMERATE")) break;
  ASSERT_TRUE(WaitUntil(
      [&] { return m_daemon->CountInLog("frame command") >= before + 100; },
      3000));
  usleep(200 * 1000);
  ASSERT_EQ(0, kill(m_daemon->pid(), SIGTERM));
  size_t answers = 0;
  while (std::optional<Frame> frame = client->Next(3000)) ++answers;
  EXPECT_EQ(0, m_daemon->WaitExit(5000));
  const size_t read = m_daemon->CountInLog("frame command") - before;
  EXPECT_GT(read, 100u);
  EXPECT_EQ(read, answers) << "every request read was answered";
  m_daemon.reset();
}

TEST_F(DaemonFair, ReconnectFloodWithBadFramesWritesBoundedLines) {
  StartDaemon();
  // From another process: its own connections are limited, not ours.
  const pid_t flood = fork();
  if (flood == 0) {
    const std::string bad(10, 'x');
    for (int i = 0; i < 300; ++i) {
      RawClient client;
      if (client.Connect(m_daemon->socketPath())) client.SendRaw(bad);
    }
    _exit(0);
  }
  ASSERT_GT(flood, 0);
  waitpid(flood, nullptr, 0);
  auto good = Connect();
  EXPECT_EQ("PORTFREE",
            good->RequestText(WaitForPort(*good, m_modem->slavePath()),
                              "GETPORTSTATE"));
  const size_t faults = m_daemon->CountLines(" WARN ", "shorter than a frame");
  EXPECT_GE(faults, 1u);
  EXPECT_LE(faults, 5u) << m_daemon->Log();
  const std::string floodSource = "pid " + std::to_string(flood) + " ";
  EXPECT_LE(m_daemon->CountLines("client connected", floodSource), 5u);
}

// Sixteen simulator modems of four ports: every port is listed, interface
// numbers give way first.
TEST_F(DaemonFixture, SixteenSimulatorModemsListAllTheirPorts) {
  std::vector<std::unique_ptr<PtyInterface>> ports;
  size_t bare = 4;  // the list without details, as encoded
  for (int modem = 1; modem <= 16; ++modem) {
    char device[32];
    snprintf(device, sizeof device, "Qern Sim Modem SIM%04d", modem);
    bare += 8 + strlen(device);
    for (int interface = 0; interface < 4; ++interface) {
      char name[64];
      snprintf(name, sizeof name, "usb-Qern_Sim_Modem_SIM%04d-if%02d-port0",
               modem, interface);
      ports.push_back(Plug(name));
      bare += 12 + ports.back()->slavePath().size();
    }
  }
  if (bare > 2048)
    GTEST_SKIP() << "pty paths this long do not fit 64 ports in 2048 bytes";
  StartDaemon();
  auto client = Connect();
  size_t listed = 0;
  std::vector<EnumDevice> devices;
  EXPECT_TRUE(WaitUntil(
      [&] {
        devices = Enumerate(*client);
        listed = 0;
        for (const EnumDevice& device : devices) listed += device.ports.size();
        return listed == 64;
      },
      5000))
      << listed << " ports listed\n"
      << m_daemon->Log();
  ASSERT_EQ(16u, devices.size());
  EXPECT_EQ(0u, devices[0].details.count("cut")) << "no port left out";
  EXPECT_EQ(1u, devices[0].details.count("cut-details"))
      << "interface numbers left out are counted";
}

}  // namespace
}  // namespace daemontest
