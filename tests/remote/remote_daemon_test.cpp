// The daemon serving [[remote]] ports exported by Debian's ser2net, through
// the library: the list, OPEN with the table's rate reaching the tty over
// RFC 2217, AT commands, ser2net killed (pull-out) and back (insert), and
// ports that cannot be reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QERNSMgr.hpp"
#include "daemon_testkit.h"
#include "ser2net_harness.h"
#include "test_util.h"
#include "tool_harness.h"

namespace {

using remotetest::Export;
using remotetest::FreeTcpPort;
using remotetest::ModemSim;
using remotetest::Ser2net;

// Runs the daemon as a separate process on a config file written by the test, with helpers that
// build [[remote]] tables and pick one device's ports from the list. Each TEST_F gets a new
// fixture, so directories and daemon are not shared between tests.
class RemoteDaemon : public ::testing::Test {
 protected:
  // The daemon with `config` as its file, local ports from `watchDir`.
  bool StartDaemon(const std::string& config, const std::string& watchDir) {
    const std::string path = m_dir.File("commmgr.conf");
    std::ofstream(path) << config;
    chmod(path.c_str(), 0600);
    m_daemon = std::make_unique<tooltest::Process>(
        std::vector<std::string>{QERN_COMMMGR_PATH, "--config", path,
                                 "--watch-dir", watchDir, "--runtime-dir",
                                 m_runtime.Path(), "--socket-group", "",
                                 "--settle-ms", "50"},
        m_dir.Path(), "daemon");
    return m_daemon->Start();
  }
  // Filters the complete list and keeps its order; a device that is not listed gives an empty
  // vector, which the tests use to see that it has gone.
  std::vector<qernsmgr::PortInfo> PortsOf(qernsmgr::Session& session,
                                          const std::string& device) {
    std::vector<qernsmgr::PortInfo> ports;
    for (const qernsmgr::PortInfo& port : session.Ports())
      if (port.device == device) ports.push_back(port);
    return ports;
  }
  static std::string Table(const std::string& name,
                           const std::vector<int>& tcpPorts,
                           const std::string& more = "") {
    std::string ports;
    for (int tcp : tcpPorts)
      ports += std::string(ports.empty() ? "" : ", ") +
               "\"telnet(rfc2217),tcp,127.0.0.1," + std::to_string(tcp) + "\"";
    // The short reconnect limits, 50 to 200 ms, leave room for many attempts within the 5 second
    // waits for a device to return.
    return "[[remote]]\nname = \"" + name + "\"\nports = [" + ports +
           "]\nreconnect-min-ms = 50\nreconnect-max-ms = 200\n" + more;
  }

  // Members are destroyed in reverse order, so the daemon object goes before the directories it
  // was given.
  qern_test::TempDir m_dir{"rdaemon"};
  qern_test::RuntimeDir m_runtime;
  std::unique_ptr<tooltest::Process> m_daemon;
};

TEST_F(RemoteDaemon, ServesSer2netPortsAndFollowsThemAwayAndBack) {
  ModemSim sim(m_dir.Path(), 1);
  ASSERT_TRUE(sim.started());
  // Held before ser2net takes it: its termios show what RFC 2217 set.
  const int tty = open(sim.Tty(0, 2).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  const int at = FreeTcpPort(), modem = FreeTcpPort();
  Ser2net ser2net(m_dir.Path(), {Export{at, sim.Tty(0, 2), ""},
                                 Export{modem, sim.Tty(0, 3), ""}});
  ASSERT_TRUE(ser2net.Start()) << ser2net.Log();
  // With an empty watch directory the daemon has no local ports, so the simulated modem is reached
  // through ser2net alone.
  const std::string empty = m_dir.File("no-local-ports");
  mkdir(empty.c_str(), 0700);
  ASSERT_TRUE(
      StartDaemon(Table("rack3-modem1", {at, modem}, "rate = 57600\n"), empty));

  qernsmgr::Session session(m_dir.Path());
  std::mutex mutex;
  std::vector<int32_t> states;
  session.OnDeviceState([&](int32_t state) {
    std::lock_guard<std::mutex> hold(mutex);
    states.push_back(state);
  });
  auto count = [&](int32_t state) {
    std::lock_guard<std::mutex> hold(mutex);
    return std::count(states.begin(), states.end(), state);
  };
  std::vector<qernsmgr::PortInfo> ports;
  // The assignment inside the condition leaves the last list polled in ports for the checks that
  // follow.
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return (ports = PortsOf(session, "rack3-modem1")).size() == 2; },
      10000, 20))
      << m_daemon->Err();
  // In interface order, each named by its host.
  EXPECT_EQ(ports[0].path, "127.0.0.1:" + std::to_string(at));
  EXPECT_EQ(ports[1].path, "127.0.0.1:" + std::to_string(modem));
  const int32_t port = ports[0].port;

  // Open returns an error, so false means success; in the same way the later EXPECT_TRUE on Write
  // expects a failure.
  ASSERT_FALSE(session.Open(port));
  qernsmgr::CommandResult answer = session.Command(port, "ATI");
  ASSERT_TRUE(answer.Ok()) << answer.error.message() << " " << answer.final
                           << m_daemon->Err();
  ASSERT_FALSE(answer.lines.empty());
  EXPECT_EQ(answer.lines.front(), "Manufacturer: Qern");
  // The log names the table's rate, not the local ports' default.
  EXPECT_TRUE(tooltest::Contains(
      m_daemon->Err(), "port " + std::to_string(port) + " (127.0.0.1:" +
                           std::to_string(at) + ", 57600 baud) opened by"))
      << m_daemon->Err();
  answer = session.Command(port, "AT+CSQ");
  ASSERT_TRUE(answer.Ok());
  EXPECT_EQ(answer.lines.at(0).rfind("+CSQ: ", 0), 0u) << answer.lines[0];
  // Terminal settings belong to the device and not to a descriptor, so the test's own descriptor
  // shows what ser2net set. B57600 means that the table's rate went from the daemon over RFC 2217
  // to the tty.
  termios settings{};
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] {
        return tcgetattr(tty, &settings) == 0 &&
               cfgetospeed(&settings) == B57600;
      },
      3000, 10));
  close(tty);

  // ser2net goes: the device is pulled out, its ports leave the list.
  ser2net.Kill();
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return count(QERNMGR_DEV_STATE_PULLOUT) >= 1; }, 5000, 10));
  EXPECT_TRUE(qern_test::WaitUntil(
      [&] { return PortsOf(session, "rack3-modem1").empty(); }, 5000, 20));
  EXPECT_TRUE(session.Write(port, "AT\r"));  // the port is no longer open

  // ...and comes back: inserted, the same numbers, working again.
  ASSERT_TRUE(ser2net.Start()) << ser2net.Log();
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return count(QERNMGR_DEV_STATE_INSERT) >= 1; }, 5000, 10))
      << m_daemon->Err();
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return PortsOf(session, "rack3-modem1").size() == 2; }, 5000, 20));
  // The number must survive the outage. The opening does not, so the port is opened again before
  // it takes commands.
  EXPECT_EQ(PortsOf(session, "rack3-modem1")[0].port, port);
  ASSERT_FALSE(session.Open(port));
  answer = session.Command(port, "ATI");
  EXPECT_TRUE(answer.Ok()) << answer.error.message() << " " << answer.final
                           << m_daemon->Err();
  // This line stems from the outage, when attempts to connect failed; the whole log so far is
  // searched, so it does not matter which attempt wrote it.
  EXPECT_TRUE(tooltest::Contains(m_daemon->Err(),
                                 "remote rack3-modem1: "
                                 "cannot reach 127.0.0.1:" +
                                     std::to_string(at)))
      << m_daemon->Err();
}

TEST_F(RemoteDaemon, UnreachablePortsAreRefusedAtOnceAndDelayNoLocalPort) {
  ModemSim sim(m_dir.Path(), 1);
  ASSERT_TRUE(sim.started());
  // Nothing is started on the port called refused, so connecting to it fails immediately, unlike
  // the silent host below, where a connection is made and then stays quiet.
  const int at = FreeTcpPort(), refused = FreeTcpPort();
  Ser2net ser2net(m_dir.Path(), {Export{at, sim.Tty(0, 2), ""}});
  ASSERT_TRUE(ser2net.Start()) << ser2net.Log();
  // A host that takes connections and never answers, on a device of its own.
  int silentTcp = -1;
  const int silent = remotetest::SilentListener(&silentTcp);
  ASSERT_GE(silent, 0);
  // The simulator's links are the local ports.
  ASSERT_TRUE(StartDaemon(
      Table("half", {at, refused}) +
          Table("mute", {silentTcp}, "connect-timeout-ms = 60000\n"),
      m_dir.File("links")));

  qernsmgr::Session session(m_dir.Path());
  std::vector<qernsmgr::PortInfo> half;
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] {
        return (half = PortsOf(session, "half")).size() == 2 &&
               PortsOf(session, "Qern Sim Modem SIM0001").size() == 4;
      },
      10000, 20))
      << m_daemon->Err();
  // half is listed with both its ports although one of them refuses; mute, whose single host does
  // not answer, is not listed. Its 60 second connect timeout is longer than the waits in this
  // test, so that attempt has not timed out yet.
  EXPECT_TRUE(PortsOf(session, "mute").empty());

  // The port whose ser2net refuses: refused at once, naming the host.
  const int64_t start = qern_test::NowMs();
  EXPECT_TRUE(session.Open(half[1].port));
  EXPECT_LT(qern_test::NowMs() - start, 3000);
  const std::string refusal =
      "cannot reach 127.0.0.1:" + std::to_string(refused) + ": ";
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return tooltest::Contains(m_daemon->Err(), "FAILED: " + refusal); },
      3000, 10))
      << m_daemon->Err();

  // A local port answers while the silent host is still being waited for
  // (its modem interface: ser2net has the AT one).
  const int32_t local = PortsOf(session, "Qern Sim Modem SIM0001")[3].port;
  ASSERT_FALSE(session.Open(local)) << m_daemon->Err();
  const qernsmgr::CommandResult answer = session.Command(local, "ATI");
  EXPECT_TRUE(answer.Ok()) << answer.error.message();
  EXPECT_LT(qern_test::NowMs() - start, 5000);
  close(silent);
}

}  // namespace

namespace {

// 8 ser2net instances of 4 ports each, 8 clients of the daemon with 4
// ports each: both directions at once, every byte value, in order.
TEST(RemoteDaemonStreams, EightHostsOfFourPortsToEightClients) {
  // Each port carries 8192 bytes each way in pieces of 1024, so the 32 ports move 256 KiB in
  // either direction.
  constexpr size_t kHosts = 8, kPortsEach = 4, kBytes = 8 * 1024, kPiece = 1024;
  qern_test::TempDir dir("rstreams");
  remotetest::PtyBank ptys(kHosts * kPortsEach);
  ASSERT_EQ(ptys.size(), kHosts * kPortsEach);
  std::vector<std::unique_ptr<Ser2net>> hosts;
  std::string config;
  std::vector<std::string> paths;
  for (size_t host = 0; host < kHosts; ++host) {
    std::vector<Export> exports;
    std::vector<int> tcps;
    for (size_t i = 0; i < kPortsEach; ++i) {
      const int tcp = FreeTcpPort();
      // Ports are numbered through all hosts: port 1 of host 2 is 2 * 4 + 1 = 9. paths, numbers,
      // the ptys and the patterns share this index, so paths has to be filled in the same order.
      exports.push_back({tcp, ptys.Tty(host * kPortsEach + i), ""});
      tcps.push_back(tcp);
      paths.push_back("127.0.0.1:" + std::to_string(tcp));
    }
    hosts.push_back(std::make_unique<Ser2net>(dir.Path(), exports));
    ASSERT_TRUE(hosts.back()->Start()) << hosts.back()->Log();
    config +=
        "[[remote]]\nname = \"host" + std::to_string(host) + "\"\nports = [";
    for (size_t i = 0; i < tcps.size(); ++i)
      config += std::string(i ? ", " : "") +
                "\"telnet(rfc2217),tcp,127.0.0.1," + std::to_string(tcps[i]) +
                "\"";
    config += "]\n";
  }
  const std::string path = dir.File("commmgr.conf");
  std::ofstream(path) << config;
  chmod(path.c_str(), 0600);
  const std::string runtime = dir.File("rt"), empty = dir.File("none");
  mkdir(runtime.c_str(), 0700);
  mkdir(empty.c_str(), 0700);
  daemontest::Daemon daemon(
      runtime, {"--config", path, "--watch-dir", empty, "--socket-group", "",
                "--settle-ms", "20"});
  ASSERT_TRUE(daemon.started()) << daemon.Log();

  std::vector<std::unique_ptr<daemontest::RawClient>> clients;
  for (size_t c = 0; c < kHosts; ++c) {
    clients.push_back(std::make_unique<daemontest::RawClient>());
    ASSERT_TRUE(clients.back()->Connect(daemon.socketPath()));
  }
  // -1 stands for a port that is not listed yet; each poll refills the whole vector, and the wait
  // ends when no -1 is left.
  std::vector<int32_t> numbers(paths.size(), -1);
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] {
        const auto devices = daemontest::Enumerate(*clients[0]);
        for (size_t i = 0; i < paths.size(); ++i)
          numbers[i] = daemontest::PortOf(devices, paths[i]);
        return std::count(numbers.begin(), numbers.end(), -1) == 0;
      },
      10000, 20))
      << daemon.Log();
  // Client c has host c's four ports.
  for (size_t i = 0; i < paths.size(); ++i)
    ASSERT_EQ(clients[i / kPortsEach]->RequestText(numbers[i], "OPEN"),
              "SUCCEED")
        << daemon.Log();

  // The last argument of Pattern tells the directions apart: 0 for bytes coming from the ports, 1
  // for bytes sent to them.
  std::vector<std::string> fromPorts;
  for (size_t i = 0; i < paths.size(); ++i)
    fromPorts.push_back(remotetest::Pattern(i, kBytes, 0));
  // Started before the clients write and awaited after they have read, so traffic runs both ways
  // at once.
  ptys.Run(fromPorts, kBytes);
  // The offset is the outer loop, so the 32 ports advance together, one piece at a time; with the
  // loops exchanged, one port would be finished before the next began.
  for (size_t offset = 0; offset < kBytes; offset += kPiece)
    for (size_t i = 0; i < paths.size(); ++i)
      ASSERT_EQ(clients[i / kPortsEach]->Write(
                    numbers[i],
                    remotetest::Pattern(i, kBytes, 1).substr(offset, kPiece)),
                "SUCCEED")
          << "port " << i << " at " << offset;
  // Compared inside EXPECT_TRUE, so a mismatch names the port without printing 8 KiB of binary
  // data.
  for (size_t i = 0; i < paths.size(); ++i)
    EXPECT_TRUE(clients[i / kPortsEach]->PortData(numbers[i], kBytes, 20000) ==
                fromPorts[i])
        << "from port " << i;
  // The ptys must have finished receiving before Received is compared.
  ptys.Wait();
  for (size_t i = 0; i < paths.size(); ++i)
    EXPECT_TRUE(ptys.Received(i) == remotetest::Pattern(i, kBytes, 1))
        << "to port " << i << ": " << ptys.Received(i).size() << " bytes";
  for (const auto& client : clients)
    EXPECT_TRUE(client->protocolErrors().empty());
}

}  // namespace
