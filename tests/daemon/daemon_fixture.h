// A daemon on a private runtime directory watching a directory of pty
// links, and clients for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_testkit.h"

namespace daemontest {

// Gives each test a temporary runtime directory and a watched directory, with the daemon started
// only when the test asks. StartDaemon has to come before Connect, which takes the socket path
// from m_daemon. Plug puts a pty link into the watched directory, and WaitForPort polls ENUMERATE
// until its path has a number.
class DaemonFixture : public ::testing::Test {
 protected:
  static constexpr int kSettleMs = 40;

  void StartDaemon(std::vector<std::string> extra = {},
                   int settleMs = kSettleMs) {
    std::vector<std::string> args = {"--watch-dir", m_watch, "--settle-ms",
                                     std::to_string(settleMs), "--verbose"};
    args.insert(args.end(), extra.begin(), extra.end());
    m_daemon = std::make_unique<Daemon>(m_run, args);
    // A failed ASSERT leaves only this function; the calling test runs on.
    ASSERT_TRUE(m_daemon->started()) << m_daemon->Log();
  }

  std::unique_ptr<RawClient> Connect() {
    auto client = std::make_unique<RawClient>();
    EXPECT_TRUE(client->Connect(m_daemon->socketPath()));
    return client;
  }

  std::unique_ptr<PtyInterface> Plug(const std::string& linkName) {
    auto pty = std::make_unique<PtyInterface>(m_watch, linkName);
    EXPECT_FALSE(pty->slavePath().empty());
    return pty;
  }

  // Waits until ENUMERATE lists `path`; its port number, or -1.
  int32_t WaitForPort(RawClient& client, const std::string& path,
                      int timeoutMs = 3000) {
    int32_t number = -1;
    WaitUntil(
        [&] {
          number = PortOf(Enumerate(client), path);
          return number >= 0;
        },
        timeoutMs);
    return number;
  }

  void TearDown() override {
    // A test that never started a daemon, or has reset it, has nothing to stop here.
    if (m_daemon && m_daemon->pid() > 0) {
      EXPECT_EQ(0, m_daemon->Stop()) << m_daemon->Log();
    }
  }

  // Must stay ahead of m_run and m_watch, whose initializers call it.
  TempDir m_tmp;
  std::string m_run = m_tmp.Sub("run");
  std::string m_watch = m_tmp.Sub("watch");
  std::unique_ptr<Daemon> m_daemon;
};

}  // namespace daemontest
