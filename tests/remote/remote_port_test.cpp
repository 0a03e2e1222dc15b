// The remote port against Debian's ser2net on loopback, exporting the modem
// simulator's ptys: connect, open with line settings over RFC 2217, AT
// commands, losing and regaining the host, unreachable hosts, TLS.
#include "remote_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hand_off.h"
#include "ser2net_harness.h"
#include "test_util.h"

namespace {

using commmgr::GensioThread;
using commmgr::HandOff;
using commmgr::RemoteLineSettings;
using commmgr::RemotePort;
using commmgr::RemotePortSettings;
using remotetest::Export;
using remotetest::FreeTcpPort;
using remotetest::ModemSim;
using remotetest::Ser2net;

// The steady clock keeps deadlines and measured waits right even if the wall clock is set while a
// test runs.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What one port told the test thread (the port's owner thread here).
struct Seen {
  // Entries stay in order of arrival, so index 0 is the first connect, and the size shows whether
  // a loss was reported once or repeatedly.
  std::vector<std::string> presence;  // "up" or "down: why"
  std::string data;
  // One entry per answer to Open. Waits compare the size, because an empty string is a valid
  // answer and means success.
  std::vector<std::string> opened;  // "" or the failure
  int writesOk = 0;
  int writesFailed = 0;
};

// The fixture acts as the owner loop of its ports. Work that a port hands to ToLoop() runs only
// inside Pump, on the test thread, so Seen needs no lock and posted work stands still while a test
// is not pumping.
class RemotePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a connection whose peer has gone would otherwise end the whole test process. With
    // the signal ignored, the write just returns an error.
    signal(SIGPIPE, SIG_IGN);
    std::string error;
    ASSERT_TRUE(m_gensio.Start(&error)) << error;
    ASSERT_TRUE(m_events.ok());
  }
  void TearDown() override {
    // The ports hold a pointer to m_gensio, so they go before its thread is stopped.
    m_ports.clear();
    m_gensio.Stop();
  }

  // Creates and starts a port. The callbacks keep `seen` as a raw pointer, so it must stay at its
  // address through each later Pump while the port exists. The returned pointer survives growth of
  // m_ports, which moves only the unique_ptrs, and ends with m_ports.clear().
  RemotePort* AddPort(const std::string& gensio, int32_t connectTimeoutMs,
                      Seen* seen) {
    RemotePortSettings settings;
    settings.gensio = gensio;
    settings.hostPort = commmgr::HostPortOf(gensio);
    settings.connectTimeoutMs = connectTimeoutMs;
    // Short waits between attempts let a restarted ser2net be found well within the 5 s the tests
    // allow, and fit inside the 300 ms quiet spell of the loss test.
    settings.backoffMinMs = 50;
    settings.backoffMaxMs = 200;
    RemotePort::Callbacks callbacks;
    callbacks.presence = [seen](bool up, const std::string& why) {
      seen->presence.push_back(up ? "up" : "down: " + why);
    };
    callbacks.data = [seen](const char* data, size_t length) {
      seen->data.append(data, length);
    };
    callbacks.opened = [seen](const std::string& failure) {
      seen->opened.push_back(failure);
    };
    callbacks.written = [seen](uint64_t, bool ok) {
      // The conditional yields the counter itself, not a copy, so the increment lands on the
      // chosen field.
      ++(ok ? seen->writesOk : seen->writesFailed);
    };
    m_ports.push_back(
        std::make_unique<RemotePort>(&m_gensio, ToLoop(), settings, callbacks));
    m_ports.back()->Start();
    return m_ports.back().get();
  }

  // Runs the ports' events on this thread until `done` or the time is up.
  bool Pump(const std::function<bool()>& done, int timeoutMs) {
    // The deadline is fixed once, so a steady flow of events cannot stretch the wait. With 5000 ms
    // allowed and 1200 gone, the next poll gets 3800.
    const int64_t until = Now() + timeoutMs;
    // Tested before the first poll: a condition that already holds returns true without running
    // any event.
    while (!done()) {
      const int64_t left = until - Now();
      if (left <= 0) return false;
      pollfd watch{m_events.fd(), POLLIN, 0};
      // A poll that times out or is interrupted runs nothing; the loop then tests the condition
      // and the time left again.
      if (poll(&watch, 1, static_cast<int>(left)) > 0) m_events.RunPending();
    }
    return true;
  }

  // The returned function captures the fixture, so it must not be called after the fixture is
  // gone. Posted work makes m_events.fd() readable, which is what wakes Pump.
  RemotePort::ToLoop ToLoop() {
    return
        [this](std::function<void()> work) { m_events.Post(std::move(work)); };
  }

  static std::string Telnet(int port) {
    return "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(port);
  }

  // Opens the port at `rate` and asks `command`; the answer's text.
  std::string OpenAndAsk(RemotePort* port, Seen* seen, uint32_t rate,
                         const std::string& command) {
    // Counting the earlier answers keeps an old one from passing for the new one: with two already
    // there, the wait ends at three.
    const size_t answers = seen->opened.size();
    RemoteLineSettings line;
    line.rate = rate;
    port->Open(line);
    if (!Pump([&] { return seen->opened.size() > answers; }, 5000))
      return "no answer to Open";
    // The failure text goes back as if it were the modem's answer, so the caller's search for "OK"
    // fails and prints the reason.
    if (!seen->opened.back().empty()) return seen->opened.back();
    // An "OK" left over from an earlier command would end the wait below at once.
    seen->data.clear();
    port->Write(command + "\r");
    // The result is ignored on purpose of the return value: after a time-out the caller still gets
    // whatever part of the answer came.
    Pump([&] { return seen->data.find("OK\r\n") != std::string::npos; }, 5000);
    return seen->data;
  }

  // Members are destroyed in reverse order, so the ports go before the event queue and the gensio
  // thread they use, and the directory goes last.
  qern_test::TempDir m_dir{"remote"};
  GensioThread m_gensio;
  HandOff m_events;
  std::vector<std::unique_ptr<RemotePort>> m_ports;
};

TEST_F(RemotePortTest, OpensAnswersAtAndSetsTheRateOnTheTty) {
  ModemSim sim(m_dir.Path(), 1);
  ASSERT_TRUE(sim.started());
  // Held before ser2net takes the tty: its termios show what RFC 2217 set.
  const int tty = open(sim.Tty(0, 2).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  const int tcp = FreeTcpPort();
  Ser2net ser2net(m_dir.Path(), {Export{tcp, sim.Tty(0, 2), ""}});
  ASSERT_TRUE(ser2net.Start()) << ser2net.Log();

  Seen seen;
  RemotePort* port = AddPort(Telnet(tcp), 3000, &seen);
  // The connection is made by Start() alone; the port reports "up" before anything has been
  // opened.
  ASSERT_TRUE(Pump([&] { return !seen.presence.empty(); }, 5000));
  EXPECT_EQ(seen.presence.front(), "up");

  const std::string ati = OpenAndAsk(port, &seen, 57600, "ATI");
  EXPECT_NE(ati.find("Manufacturer: Qern"), std::string::npos) << ati;
  EXPECT_NE(ati.find("OK\r\n"), std::string::npos) << ati;
  termios settings{};
  ASSERT_EQ(tcgetattr(tty, &settings), 0);
  // The harness configures the tty for 9600, so finding 57600 here shows that the client's request
  // got through.
  EXPECT_EQ(cfgetospeed(&settings), B57600);
  // Only the rate was set in OpenAndAsk. Eight data bits, no parity (PARENB clear) and one stop
  // bit (CSTOPB clear) come from the defaults of RemoteLineSettings.
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0u);

  seen.data.clear();
  port->Write("AT+CSQ\r");
  ASSERT_TRUE(Pump(
      [&] { return seen.data.find("OK\r\n") != std::string::npos; }, 5000));
  EXPECT_NE(seen.data.find("+CSQ: "), std::string::npos) << seen.data;
  // The two writes are "ATI" in OpenAndAsk and "AT+CSQ" above.
  EXPECT_EQ(seen.writesOk, 2);
  EXPECT_EQ(port->OutputPending(), 0u);

  // Another rate on a later open reaches the tty as well, and what is
  // written before the open is answered waits for it, then goes out.
  port->Release();
  RemoteLineSettings slower;
  slower.rate = 19200;
  seen.data.clear();
  // There is no Pump between Open and Write, so the answer to Open cannot have been delivered when
  // the write is made.
  port->Open(slower);
  port->Write("AT\r");
  ASSERT_TRUE(
      Pump([&] { return seen.data.find("OK\r\n") != std::string::npos; }, 5000))
      << seen.data;
  EXPECT_EQ(seen.opened.back(), "");
  ASSERT_EQ(tcgetattr(tty, &settings), 0);
  EXPECT_EQ(cfgetospeed(&settings), B19200);
  close(tty);
}

// Only ser2net is killed and restarted. The simulator and the RemotePort live on, so the second
// "up" comes from the port's own reconnecting.
TEST_F(RemotePortTest, LosingSer2netIsAPullOutAndItsReturnAnInsert) {
  ModemSim sim(m_dir.Path(), 1);
  ASSERT_TRUE(sim.started());
  const int tcp = FreeTcpPort();
  Ser2net ser2net(m_dir.Path(), {Export{tcp, sim.Tty(0, 3), ""}});
  ASSERT_TRUE(ser2net.Start()) << ser2net.Log();
  Seen seen;
  RemotePort* port = AddPort(Telnet(tcp), 3000, &seen);
  ASSERT_TRUE(Pump([&] { return !seen.presence.empty(); }, 5000));
  ASSERT_NE(OpenAndAsk(port, &seen, 115200, "AT").find("OK"),
            std::string::npos);

  ser2net.Kill();
  ASSERT_TRUE(Pump([&] { return seen.presence.size() >= 2; }, 5000));
  // rfind with position 0 can match only at the start, so this is a prefix test; the reason after
  // it is left open.
  EXPECT_EQ(seen.presence[1].rfind("down: ", 0), 0u) << seen.presence[1];
  EXPECT_FALSE(port->up());
  // A write after the loss is failed with a result, not dropped.
  port->Write("AT\r");
  ASSERT_TRUE(Pump([&] { return seen.writesFailed == 1; }, 3000));
  EXPECT_EQ(port->OutputPending(), 0u);
  // Reconnect attempts fail quietly: one pull-out only.
  Pump([] { return false; }, 300);
  // The condition above never holds, so events ran for the full 300 ms, longer than the 200 ms
  // back-off limit. The two entries are still the first "up" and the one "down".
  EXPECT_EQ(seen.presence.size(), 2u);

  ASSERT_TRUE(ser2net.Start()) << ser2net.Log();
  ASSERT_TRUE(Pump([&] { return seen.presence.size() >= 3; }, 5000));
  EXPECT_EQ(seen.presence[2], "up");
  // The test opens the port again after the reconnect before it expects answers.
  const std::string ati = OpenAndAsk(port, &seen, 115200, "ATI");
  EXPECT_NE(ati.find("Manufacturer: Qern"), std::string::npos) << ati;
}

// Takes three kinds of failure in turn, an address without an answer, a silent listener and a
// refused connection, while a reachable port stays connected beside them.
TEST_F(RemotePortTest, AnUnreachableHostFailsWithinItsTimeOutAndDelaysNoOther) {
  ModemSim sim(m_dir.Path(), 1);
  ASSERT_TRUE(sim.started());
  const int tcp = FreeTcpPort();
  Ser2net ser2net(m_dir.Path(), {Export{tcp, sim.Tty(0, 2), ""}});
  ASSERT_TRUE(ser2net.Start()) << ser2net.Log();
  Seen local;
  RemotePort* near = AddPort(Telnet(tcp), 3000, &local);
  ASSERT_TRUE(Pump([&] { return !local.presence.empty(); }, 5000));

  // 192.0.2.0/24 is for documentation: nothing there ever answers (or the
  // network says at once that it cannot be reached).
  Seen far;
  RemotePort* away = AddPort("telnet(rfc2217),tcp,192.0.2.1,3001", 400, &far);
  const int64_t start = Now();
  away->Open(RemoteLineSettings{});
  ASSERT_TRUE(Pump([&] { return !far.opened.empty(); }, 10000));
  const int64_t took = Now() - start;
  EXPECT_EQ(far.opened[0].rfind("cannot reach 192.0.2.1:3001: ", 0), 0u)
      << far.opened[0];
  // The network may also reject the address at once, so the lower bound applies only when the
  // message says the time-out ran out.
  if (far.opened[0].find("no answer within 400 ms") != std::string::npos) {
    // The clock was read after AddPort had started the attempt, so slightly less than 400 ms can
    // be measured. The 1490 below allows for the same.
    EXPECT_GE(took, 390);
  }
  EXPECT_LT(took, 5000);

  // A host that takes the connection and then says nothing: answered when
  // the time-out is up, not before.
  int silentTcp = -1;
  const int silent = remotetest::SilentListener(&silentTcp);
  ASSERT_GE(silent, 0);
  Seen mute;
  RemotePort* quiet = AddPort(Telnet(silentTcp), 1500, &mute);
  const int64_t asked = Now();
  quiet->Open(RemoteLineSettings{});
  // Meanwhile the reachable port answers, long before the time-out.
  const std::string ati = OpenAndAsk(near, &local, 115200, "ATI");
  EXPECT_NE(ati.find("OK\r\n"), std::string::npos) << ati;
  // If the silent host held up the shared gensio thread, the near port could not have answered
  // before this 1500 ms wait ended.
  EXPECT_TRUE(mute.opened.empty());
  ASSERT_TRUE(Pump([&] { return !mute.opened.empty(); }, 10000));
  const int64_t waited = Now() - asked;
  EXPECT_EQ(
      mute.opened[0].rfind(
          "cannot reach 127.0.0.1:" + std::to_string(silentTcp) + ": ", 0),
      0u)
      << mute.opened[0];
  EXPECT_GE(waited, 1490);
  EXPECT_LT(waited, 8000);
  close(silent);

  // A host that refuses is told at once.
  Seen refused;
  // FreeTcpPort closes its socket before returning, so nothing listens on this port and loopback
  // refuses the connection.
  RemotePort* closed = AddPort(Telnet(FreeTcpPort()), 3000, &refused);
  closed->Open(RemoteLineSettings{});
  ASSERT_TRUE(Pump([&] { return !refused.opened.empty(); }, 3000));
  EXPECT_EQ(refused.opened[0].rfind("cannot reach 127.0.0.1:", 0), 0u)
      << refused.opened[0];
}

// The server's certificate is signed by the "right" CA. The first client trusts only the "wrong"
// one and must fail, the second must get through to the modem.
TEST_F(RemotePortTest, TlsConnectsWithTheRightCaAndRefusesAWrongOne) {
  ASSERT_TRUE(remotetest::MakeCertificates(m_dir.Path(), "right"));
  ASSERT_TRUE(remotetest::MakeCertificates(m_dir.Path(), "wrong"));
  ModemSim sim(m_dir.Path(), 1);
  ASSERT_TRUE(sim.started());
  const std::string at = m_dir.Path() + "/right";
  const int tcp = FreeTcpPort();
  Ser2net ser2net(
      m_dir.Path(),
      {Export{tcp, sim.Tty(0, 2),
              "ssl(key=" + at + "-server.key,cert=" + at + "-server.pem)"}});
  ASSERT_TRUE(ser2net.Start()) << ser2net.Log();
  const std::string tail = "tcp,127.0.0.1," + std::to_string(tcp);

  Seen wrong;
  AddPort("telnet(rfc2217),ssl(CA=" + m_dir.Path() + "/wrong-ca.pem)," + tail,
          3000, &wrong);
  ASSERT_TRUE(Pump([&] { return !wrong.presence.empty(); }, 5000));
  // The very first report is "down", so the port was not announced as up before the certificate
  // was checked.
  EXPECT_EQ(wrong.presence[0].rfind("down: ", 0), 0u) << wrong.presence[0];
  m_ports.clear();  // ser2net takes one connection per port

  Seen right;
  RemotePort* port = AddPort(
      "telnet(rfc2217),ssl(CA=" + at + "-ca.pem)," + tail, 3000, &right);
  ASSERT_TRUE(Pump([&] { return !right.presence.empty(); }, 5000));
  ASSERT_EQ(right.presence[0], "up");
  const std::string ati = OpenAndAsk(port, &right, 115200, "ATI");
  EXPECT_NE(ati.find("Manufacturer: Qern"), std::string::npos) << ati;
}

}  // namespace

namespace {

// Runs 8 × 4 = 32 ports at once, each carrying 16 KiB both ways, and compares every byte at both
// ends.
TEST_F(RemotePortTest, EightSer2netsOfFourPortsStreamBothWaysInOrder) {
  constexpr size_t kHosts = 8, kPortsEach = 4, kBytes = 16 * 1024;
  remotetest::PtyBank ptys(kHosts * kPortsEach);
  ASSERT_EQ(ptys.size(), kHosts * kPortsEach);
  std::vector<std::unique_ptr<Ser2net>> hosts;
  std::vector<std::string> gensios;
  for (size_t host = 0; host < kHosts; ++host) {
    std::vector<Export> exports;
    for (size_t i = 0; i < kPortsEach; ++i) {
      const int tcp = FreeTcpPort();
      // Pty, gensio, port and Seen share one index: host 2 with i = 3 is number 11 in each list.
      exports.push_back({tcp, ptys.Tty(host * kPortsEach + i), ""});
      gensios.push_back(Telnet(tcp));
    }
    hosts.push_back(std::make_unique<Ser2net>(m_dir.Path(), exports));
    ASSERT_TRUE(hosts.back()->Start()) << hosts.back()->Log();
  }
  // Sized in full beforehand, because the callbacks keep pointers to the elements and growth would
  // move them.
  std::vector<Seen> seen(gensios.size());
  std::vector<RemotePort*> ports;
  for (size_t i = 0; i < gensios.size(); ++i)
    ports.push_back(AddPort(gensios[i], 3000, &seen[i]));
  // All the opens are issued before the first Pump, so the connections are made side by side.
  for (RemotePort* port : ports) port->Open(RemoteLineSettings{});
  ASSERT_TRUE(Pump(
      [&] {
        for (const Seen& s : seen)
          if (s.opened.empty()) return false;
        return true;
      },
      10000));
  for (const Seen& s : seen) ASSERT_EQ(s.opened[0], "");

  std::vector<std::string> fromPorts;
  for (size_t i = 0; i < ports.size(); ++i)
    fromPorts.push_back(remotetest::Pattern(i, kBytes, 0));
  // Started before the writes below, so both directions are under way together.
  ptys.Run(fromPorts, kBytes);
  // Eight clients' worth of writes, in pieces as the library sends them.
  for (size_t offset = 0; offset < kBytes; offset += 512)
    for (size_t i = 0; i < ports.size(); ++i)
      ports[i]->Write(remotetest::Pattern(i, kBytes, 1).substr(offset, 512));
  // Each port needs all its bytes and 16384 / 512 = 32 confirmed writes.
  ASSERT_TRUE(Pump(
      [&] {
        for (size_t i = 0; i < seen.size(); ++i)
          if (seen[i].data.size() < kBytes ||
              seen[i].writesOk < static_cast<int>(kBytes / 512))
            return false;
        return true;
      },
      20000));
  // The pty thread fills the received bytes, so it is joined before they are read.
  ptys.Wait();
  for (size_t i = 0; i < ports.size(); ++i) {
    // A plain comparison keeps a failure from printing 16 KiB of binary data.
    EXPECT_TRUE(seen[i].data == fromPorts[i]) << "from port " << i;
    EXPECT_TRUE(ptys.Received(i) == remotetest::Pattern(i, kBytes, 1))
        << "to port " << i << ": " << ptys.Received(i).size() << " bytes";
    EXPECT_EQ(seen[i].writesFailed, 0);
  }
}

}  // namespace

namespace {

// Returns what the command wrote to standard output; standard error is included only if the
// command redirects it. The status is the exit code, or -1 if the command ended in another way. If
// popen fails, the status keeps its former value.
std::string RunCommand(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

// Checks the three exit codes: 0 when every port is reachable, 1 when one is not, 2 when the
// settings are wrong.
TEST(CheckConfig, ReportsEveryRemotePortsReachability) {
  qern_test::TempDir dir("check");
  ModemSim sim(dir.Path(), 1);
  ASSERT_TRUE(sim.started());
  const int tcp = FreeTcpPort(), closed = FreeTcpPort();
  Ser2net ser2net(dir.Path(), {Export{tcp, sim.Tty(0, 2), ""}});
  ASSERT_TRUE(ser2net.Start()) << ser2net.Log();
  const std::string config = dir.File("commmgr.conf");
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the command reads it.
  std::ofstream(config) << "[[remote]]\nname = \"lab\"\nports = "
                           "[\"telnet(rfc2217),tcp,127.0.0.1,"
                        << tcp << "\", \"telnet(rfc2217),tcp,127.0.0.1,"
                        << closed << "\"]\nconnect-timeout-ms = 1000\n";
  // The later rewrites truncate this same file, so the mode set here stays.
  chmod(config.c_str(), 0600);
  int status = -1;
  const std::string both = RunCommand(
      std::string(QERN_COMMMGR_PATH) + " --check-config --config " + config,
      &status);
  EXPECT_EQ(status, 1) << both;
  const std::string tcpText = std::to_string(tcp);
  EXPECT_NE(both.find("settings: " + config + ": valid\n"), std::string::npos)
      << both;
  EXPECT_NE(
      both.find("remote lab port 0 (127.0.0.1:" + tcpText + "): reachable\n"),
      std::string::npos)
      << both;
  const std::string refused =
      "remote lab port 1 (127.0.0.1:" + std::to_string(closed) +
      "): cannot reach 127.0.0.1:" + std::to_string(closed) + ": ";
  EXPECT_NE(both.find(refused), std::string::npos) << both;

  // Only the reachable one: success. A wrong table: the config error.
  std::ofstream(config) << "[[remote]]\nname = \"lab\"\nports = "
                           "[\"telnet(rfc2217),tcp,127.0.0.1,"
                        << tcp << "\"]\n";
  RunCommand(
      std::string(QERN_COMMMGR_PATH) + " --check-config --config " + config,
      &status);
  EXPECT_EQ(status, 0);
  std::ofstream(config) << "[[remote]]\nname = \"lab\"\n";
  const std::string wrong =
      RunCommand(std::string(QERN_COMMMGR_PATH) + " --check-config --config " +
                     config + " 2>&1",
                 &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(wrong.find(config + ":1: remote.ports: "), std::string::npos)
      << wrong;
}

}  // namespace
