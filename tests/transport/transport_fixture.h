// Shared set-up of the pipe-client tests: a private runtime directory, the
// log opened in a private directory, a unique pipe name and one client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scripted_peer.h"
#include "test_util.h"
#include "transport/local_socket.h"

// Platform facts the tests compare against (transport_expect_<platform>.cpp).
namespace expect {
// Error code logged when the server closes its end under a pending read.
extern const int kPeerClosedError;
// Error code logged when a CancelRead ends the read.
extern const int kCancelledError;
// Least time a ConnectServer to a busy pipe takes before it fails.
extern const int kBusyFailureMinMs;
}  // namespace expect

// GetData on a thread of its own.
class ReaderThread {
 public:
  explicit ReaderThread(CLocalSocket& socket)
      : m_thread([this, &socket] {
          m_pResult.reset(socket.GetData());
          m_bDone = true;
        }) {}
  ~ReaderThread() { m_thread.join(); }

  bool Done() const { return m_bDone; }
  bool WaitDone(int timeoutMs) {
    return qern_test::WaitUntil([this] { return Done(); }, timeoutMs, 1);
  }
  // Valid once Done().
  S_READ_DATA* Result() const { return m_pResult.get(); }

 private:
  std::atomic<bool> m_bDone{false};
  std::unique_ptr<S_READ_DATA> m_pResult;
  std::thread m_thread;
};

class TransportTest : public ::testing::Test {
 protected:
  static constexpr const char* kOpenFailed =
      "ConnectServer failed, Could not open pipe";
  static constexpr const char* kReadEnter = "CLocalSocket GetData enter ";
  static constexpr const char* kDisconnected = "has disconnected from server ";

  // Connects m_socket to the peer and returns the server's side.
  std::unique_ptr<qern_test::PeerClient> Connect(
      qern_test::ScriptedPeer& peer) {
    EXPECT_TRUE(m_socket.ConnectServer(m_strName.c_str()));
    std::unique_ptr<qern_test::PeerClient> client = peer.Accept(5000);
    EXPECT_TRUE(client != nullptr);
    return client;
  }

  // Starts a reader and returns once it is blocked in its read.
  std::unique_ptr<ReaderThread> StartBlockedReader() {
    int before = m_log.Count(kReadEnter);
    auto reader = std::make_unique<ReaderThread>(m_socket);
    EXPECT_TRUE(qern_test::WaitUntil(
        [&] { return m_log.Count(kReadEnter) > before; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(reader->Done());
    return reader;
  }

  // A failed case shows the client's log.
  void TearDown() override {
    if (!HasFailure()) return;
    std::vector<std::string> texts = m_log.Texts();
    size_t first = texts.size() > 60 ? texts.size() - 60 : 0;
    for (size_t i = first; i < texts.size(); ++i) {
      if (!texts[i].empty()) std::printf("  log| %s\n", texts[i].c_str());
    }
  }

  std::string ReadFailedLine(int err) const {
    return "GetData failed! err = (" + std::to_string(err) + ") ";
  }

  qern_test::RuntimeDir m_runtime;
  qern_test::LogCapture m_log;
  std::string m_strName = qern_test::UniquePipeName("transport");
  CLocalSocket m_socket;
};
