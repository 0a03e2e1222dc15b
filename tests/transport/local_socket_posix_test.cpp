// Linux-only behaviour of the pipe client: the server's uid is checked, a
// failed write wakes the reader by itself, the socket path must fit.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "transport_fixture.h"

using qern_test::BuildFrame;
using qern_test::ElapsedMs;
using qern_test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uid_t kNobody = 65534;

// A listener at `path` served by a child process running as `uid`. The child
// only binds, listens and waits until the object goes away.
class ForeignListener {
 public:
  ForeignListener(const std::string& path, uid_t uid) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(m_done) != 0) return;
    m_pid = fork();
    if (m_pid == 0) RunChild(path, uid, ready[1]);
    close(ready[1]);
    char result = 0;
    m_bReady = read(ready[0], &result, 1) == 1 && result == 'y';
    close(ready[0]);
    close(m_done[0]);
  }
  ~ForeignListener() {
    close(m_done[1]);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  bool Ready() const { return m_bReady; }

 private:
  // Async-signal-safe calls only: the parent may have threads.
  [[noreturn]] void RunChild(const std::string& path, uid_t uid, int readyFd) {
    close(m_done[1]);
    char ok = 'n';
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = -1;
    if (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 &&
        (fd = socket(AF_UNIX, SOCK_SEQPACKET, 0)) >= 0 &&
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        listen(fd, 4) == 0) {
      ok = 'y';
    }
    ssize_t ignored = write(readyFd, &ok, 1);
    (void)ignored;
    char byte;
    while (read(m_done[0], &byte, 1) > 0) {
    }
    _exit(0);
  }

  pid_t m_pid = -1;
  int m_done[2] = {-1, -1};
  bool m_bReady = false;
};

}  // namespace

TEST_F(TransportTest, ServerUnderAnotherUidIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a server under another uid";
  }
  ASSERT_EQ(chmod(m_runtime.Path().c_str(), 0777), 0);
  std::string path = m_runtime.Path() + "/" + m_strName;
  ForeignListener server(path, kNobody);
  ASSERT_TRUE(server.Ready());

  EXPECT_FALSE(m_socket.ConnectServer(m_strName.c_str()));
  EXPECT_FALSE(m_socket.IsConnected());
  EXPECT_EQ(m_log.Count(kOpenFailed), 1);
  EXPECT_EQ(m_log.Count("ConnectServer refused server: uid 65534 is neither "
                        "ours nor root"),
            1);
  // Refused means closed: nothing can be written to that server.
  EXPECT_EQ(m_socket.SendData("x", 1), -1);
  EXPECT_EQ(m_log.CountPrefix("SendData failed, data = x, len = 1, err = "), 1);
}

// The server stops reading without closing, so only the failed write can
// wake the blocked reader.
TEST_F(TransportTest, FailedWriteAloneWakesBlockedReader) {
  ScriptedPeer peer(m_strName);
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  auto reader = StartBlockedReader();
  ASSERT_TRUE(client->ShutdownRead());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(reader->Done());

  auto start = Clock::now();
  EXPECT_EQ(m_socket.SendData("AT", 2), -1);
  ASSERT_TRUE(reader->WaitDone(2000));
  EXPECT_LT(ElapsedMs(start), 100);
  EXPECT_EQ(reader->Result(), nullptr);
  EXPECT_FALSE(m_socket.IsConnected());
  EXPECT_EQ(m_log.Count("SendData failed, data = AT, len = 2, err = " +
                        std::to_string(EPIPE)),
            1);
}

TEST_F(TransportTest, SocketPathThatDoesNotFitIsRefused) {
  std::string name(120, 'n');
  EXPECT_FALSE(m_socket.ConnectServer(name.c_str()));
  EXPECT_EQ(m_log.Count(kOpenFailed), 1);
  EXPECT_EQ(m_log.CountPrefix("ConnectServer socket path too long"), 1);
}

TEST(RuntimeDirTest, EnvironmentOrDefault) {
  qern_test::SetRuntimeDir("/tmp/some dir");
  EXPECT_STREQ(GetRuntimeDir(), "/tmp/some dir");
  qern_test::SetRuntimeDir("");
  EXPECT_STREQ(GetRuntimeDir(), "/run/qernsmgr");
  setenv("QERNSMGR_RUNTIME_DIR", "", 1);
  EXPECT_STREQ(GetRuntimeDir(), "/run/qernsmgr");
}
