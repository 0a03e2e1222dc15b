// Bad input from one raw client never stalls the daemon or disturbs a
// second client, and each kind is logged once with the client's identity.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon_fixture.h"

namespace daemontest {
namespace {

constexpr const char kModem[] = "usb-Acme_Modem_X100_SN123-if00-port0";

std::string WithInt32(std::string message, size_t at, int32_t value) {
  memcpy(&message[at], &value, 4);
  return message;
}

std::string WithDouble(std::string message, size_t at, double value) {
  memcpy(&message[at], &value, 8);
  return message;
}

class DaemonBadInput : public DaemonFixture {
 protected:
  void SetUp() override {
    m_modem = Plug(kModem);
    StartDaemon();
    m_good = Connect();
    m_port = WaitForPort(*m_good, m_modem->slavePath());
    ASSERT_GE(m_port, 0);
    ASSERT_EQ("SUCCEED", m_good->RequestText(m_port, "OPEN"));
  }

  // The working client still gets answers and port data.
  void ExpectGoodClientServed() {
    EXPECT_EQ("PORTOPEN", m_good->RequestText(m_port, "GETPORTSTATE"));
    EXPECT_EQ("SUCCEED", m_good->Write(m_port, "AT\r"));
    EXPECT_EQ("AT\r", m_modem->Read(3, 2000));
    ASSERT_TRUE(m_modem->Write("OK\r\n"));
    EXPECT_EQ("OK\r\n", m_good->PortData(m_port, 4, 2000));
  }

  std::unique_ptr<PtyInterface> m_modem;
  std::unique_ptr<RawClient> m_good;
  int32_t m_port = -1;
};

TEST_F(DaemonBadInput, MalformedMessagesAreDroppedAndLoggedOnce) {
  const std::string request =
      EncodeFrame(0, kControl, kDataControl, "GETPORTSTATE");
  struct Case {
    const char* what;
    std::string message;
    const char* logged;  // the reason in the daemon's log
  };
  const Case cases[] = {
      {"short message", std::string(10, 'x'), "shorter than a frame header"},
      {"header only", request.substr(0, 32), "payload size"},
      {"size beyond the message", WithInt32(request, 12, 100), "payload size"},
      {"size short of the message", WithInt32(request, 12, 3), "payload size"},
      {"negative size", WithInt32(request, 12, -5), "payload size"},
      {"command 20159", WithInt32(request, 4, 20159), "unknown command type"},
      {"command 20164", WithInt32(request, 4, 20164), "unknown command type"},
      {"data type 20149", WithInt32(request, 8, 20149), "unknown data type"},
      {"data type 20154", WithInt32(request, 8, 20154), "unknown data type"},
      {"negative time-out", WithInt32(request, 24, -1), "negative time-out"},
      {"oversize message", std::string(10241, 'z'), "larger than 10240"},
      {"send result from a client", WithInt32(request, 4, kSendResult),
       "which only the daemon sends"},
  };
  auto bad = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Twice: the second time is not logged again (except with --verbose).
    ASSERT_TRUE(bad->SendRaw(c.message));
    ASSERT_TRUE(bad->SendRaw(c.message));
    // Nothing answers a dropped message: the next frame answers this.
    std::optional<Frame> answer = bad->Request(m_port, "GETPORTSTATE");
    ASSERT_TRUE(answer);
    EXPECT_EQ("PORTBUSY", answer->Text());
    EXPECT_EQ(1u, m_daemon->CountLines(" WARN ", c.logged)) << m_daemon->Log();
  }
  const std::string identity = "client pid " + std::to_string(getpid()) +
                               " uid " + std::to_string(getuid()) + " (";
  EXPECT_EQ(m_daemon->CountLines(" WARN ", "client "),
            m_daemon->CountLines(" WARN ", identity))
      << "every warning names the client";
  ExpectGoodClientServed();
  EXPECT_TRUE(bad->protocolErrors().empty());
}

TEST_F(DaemonBadInput, ClockSkewIsLoggedNotRefused) {
  auto skewed = Connect();
  const std::string future =
      WithDouble(EncodeFrame(m_port, kControl, kDataControl, "GETPORTSTATE"),
                 16, WallClockMs() + 3600e3);
  ASSERT_TRUE(skewed->SendRaw(future));
  std::optional<Frame> answer = skewed->Next(2000);
  ASSERT_TRUE(answer);
  EXPECT_EQ("PORTBUSY", answer->Text());
  ASSERT_TRUE(skewed->SendRaw(future));
  ASSERT_TRUE(skewed->Next(2000));
  EXPECT_EQ(1u, m_daemon->CountLines(" WARN ", "time stamp"));
}

TEST_F(DaemonBadInput, ClientThatNeverReadsIsCutAfterItsIdleTime) {
  // A daemon with a small queue and a short idle time, on its own runtime
  // directory.
  TempDir tmp;
  const std::string run = tmp.Sub("run");
  Daemon small(
      run, {"--watch-dir", m_watch, "--settle-ms", "20", "--client-queue-limit",
            "20000", "--client-idle-timeout-ms", "700"});
  ASSERT_TRUE(small.started()) << small.Log();
  RawClient stuck;
  ASSERT_TRUE(stuck.Connect(small.socketPath()));
  int tiny = 1;
  setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  RawClient working;
  ASSERT_TRUE(working.Connect(small.socketPath()));

  // It floods requests without reading answers: past the high-water mark
  // the daemon stops reading them, so its sends soon block.
  const std::string enumerate =
      EncodeFrame(0, kControl, kDataControl, "ENUMERATE");
  // Sent until the daemon has stopped taking them for a while.
  int sent = 0;
  int64_t lastTaken = NowMs();
  while (sent < 20000 && NowMs() - lastTaken < 300) {
    if (send(stuck.fd(), enumerate.data(), enumerate.size(),
             MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      if (errno != EAGAIN) break;
      usleep(2000);
      continue;
    }
    ++sent;
    lastTaken = NowMs();
  }
  const int64_t start = lastTaken;
  EXPECT_LT(sent, 20000) << "the daemon should have stopped reading";
  // Others are served meanwhile, and it is cut only after its idle time.
  EXPECT_EQ("PORTNOFOUND", working.RequestText(200, "GETPORTSTATE"));
  // (Without reading: reading is what it does not do.)
  EXPECT_TRUE(small.WaitForLog("does not read", 5000)) << small.Log();
  EXPECT_GE(NowMs() - start, 350) << "cut before its idle time";
  EXPECT_TRUE(stuck.WaitClosed(3000));
  EXPECT_EQ(1u, small.CountInLog("does not read"));
  EXPECT_EQ(1u, Enumerate(working).size());
  EXPECT_EQ(0, small.Stop());
}

TEST_F(DaemonBadInput, ClientLeavingMidRequestReleasesThePort) {
  auto leaving = Connect();
  const int32_t busy = m_port;
  // Its OPEN is refused (busy) but it is gone before the answer.
  ASSERT_TRUE(leaving->SendControl(busy, "OPEN"));
  leaving->Close();

  // One that opens a free port and leaves before the answer.
  auto second = Plug("usb-Other_Dongle_77-if00-port0");
  const int32_t other = WaitForPort(*m_good, second->slavePath());
  ASSERT_GE(other, 0);
  auto opener = Connect();
  ASSERT_TRUE(opener->SendControl(other, "OPEN"));
  ASSERT_TRUE(opener->SendWrite(other, "ATZ\r"));
  opener->Close();
  EXPECT_TRUE(WaitUntil(
      [&] { return m_good->RequestText(other, "GETPORTSTATE") == "PORTFREE"; },
      3000));
  ExpectGoodClientServed();
}

}  // namespace
}  // namespace daemontest
