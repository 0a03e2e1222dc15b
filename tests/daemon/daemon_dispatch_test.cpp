// The server's request dispatch in-process: a client on one end of a
// socket pair, a port on a pty, no listening socket and no loop running,
// so that the client's queue can be brought to an exact size.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon_testkit.h"
#include "server.h"

namespace commmgr {
namespace {

std::string Request(int32_t port, int32_t command, const std::string& text) {
  return EncodeFrame(port, command, DATA_TYPE_CONTROL, text);
}

class ServerDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    m_options.watchDirs = {m_watch};
    m_options.settleMs = 0;
    m_options.clientQueueLimit = kLimit;
    m_server = std::make_unique<Server>(m_options);
    ASSERT_TRUE(m_server->StartDevicesOnly());
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, m_pair));
    PeerIdentity peer;
    peer.pid = getpid();
    peer.comm = "dispatch-test";
    m_client = m_server->AdoptClient(m_pair[0], peer);
  }
  void TearDown() override {
    m_server.reset();
    close(m_pair[1]);
  }

  void Deliver(const std::string& message) {
    m_server->Deliver(m_client, message.data(), message.size());
  }

  // Frames the client was sent, as texts (write results prefixed "R:").
  std::vector<std::string> Received() {
    std::vector<std::string> texts;
    char buffer[10240];
    for (;;) {
      ssize_t got = recv(m_pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 32) break;
      FrameHeader header;
      ReadHeader(buffer, header);
      std::string text(buffer + 32, static_cast<size_t>(got) - 32);
      texts.push_back(
          (header.lCommandType == COMMAND_TYPE_SEND_RESULT ? "R:" : "") + text);
    }
    return texts;
  }

  static constexpr size_t kLimit = 10240;
  daemontest::TempDir m_tmp;
  std::string m_watch = m_tmp.Sub("watch");
  daemontest::PtyInterface m_modem{m_watch, "usb-Acme_Modem_X1_SN42-if00"};
  Options m_options;
  std::unique_ptr<Server> m_server;
  int m_pair[2] = {-1, -1};
  ClientId m_client = 0;
};

TEST_F(ServerDispatch, WriteFailureThatOverflowsTheQueueReleasesSafely) {
  Deliver(Request(0, COMMAND_TYPE_CONTROL, "OPEN"));
  // Answers the client does not read, until one more would pass the limit
  // ("PORTOPEN" is 40 bytes as a frame, the write error's answer more).
  const std::string state = Request(0, COMMAND_TYPE_CONTROL, "GETPORTSTATE");
  for (int i = 0; i < 100000 && m_server->QueuedFor(m_client) + 40 <= kLimit;
       ++i)
    Deliver(state);
  ASSERT_GT(m_server->QueuedFor(m_client), kLimit - 40);
  ASSERT_LE(m_server->QueuedFor(m_client), kLimit);
  // The tty's other end goes: the write fails, its answer overflows the
  // queue, which costs the client its connection and the port.
  m_modem.CloseMaster();
  Deliver(EncodeFrame(0, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "AT\r", 3));
  m_server->RunDeferred();
  EXPECT_FALSE(m_server->HasClient(m_client));
  std::vector<std::string> texts = Received();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ("SUCCEED", texts.front());
}

TEST_F(ServerDispatch, FailedWriteIsAnsweredAndTheClientStays) {
  Deliver(Request(0, COMMAND_TYPE_CONTROL, "OPEN"));
  m_modem.CloseMaster();
  Deliver(EncodeFrame(0, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "AT\r", 3));
  m_server->RunDeferred();
  EXPECT_TRUE(m_server->HasClient(m_client));
  std::vector<std::string> texts = Received();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ("SUCCEED", texts[0]);
  EXPECT_EQ("R:FAILED: write error: Input/output error", texts[1]);
  // The hang-up took the device away.
  Deliver(Request(0, COMMAND_TYPE_CONTROL, "GETPORTSTATE"));
  EXPECT_EQ("PORTNOFOUND", Received().at(0).substr(0, 11));
}

}  // namespace
}  // namespace commmgr
