// Start, refusal to start, the socket's place and permissions, client
// credentials, and the clean stop.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "daemon_fixture.h"

namespace daemontest {
namespace {

// Runs the daemon as a separate process and checks what can be seen from outside: exit status, log
// text, file modes and whether a client is served. Starts that should fail go through
// RunDaemonToExit, while those that should serve use StartDaemon or a Daemon of their own. Several
// tests first prepare the runtime directory or the socket path, because the daemon judges both at
// its start.
constexpr const char kModem[] = "usb-Acme_Modem_X100_SN123-if00-port0";

using DaemonLifecycle = DaemonFixture;

struct stat StatOf(const std::string& path) {
  // Zeroed so that a failed stat yields mode 0, which fails the callers' mode and socket checks
  // instead of comparing garbage.
  struct stat info = {};
  stat(path.c_str(), &info);
  return info;
}

TEST_F(DaemonLifecycle, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* output;
  };
  // The bad command lines exit with 2, unlike the starts refused further down, which exit with 1.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: qernsmgr-commmgr"},
      {{"--frobnicate"}, 2, "unknown option"},
      {{"--baud", "12345"}, 2, "unsupported baud rate"},
      {{"--settle-ms", "-1"}, 2, "--settle-ms"},
      {{"--device-baud", "novalue"}, 2, "PATTERN=RATE"},
      {{"--socket-mode", "999"}, 2, "octal"},
      {{"stray"}, 2, "unexpected argument"},
  };
  for (const Case& c : cases) {
    std::string log;
    EXPECT_EQ(c.status, RunDaemonToExit(c.args, &log)) << c.args[0];
    EXPECT_NE(std::string::npos, log.find(c.output)) << log;
  }
}

TEST_F(DaemonLifecycle, SecondInstanceIsRefused) {
  StartDaemon();
  std::string log;
  // The same runtime directory means the same socket path, which is what makes the two instances
  // collide.
  EXPECT_EQ(1, RunDaemonToExit({"--runtime-dir", m_run, "--watch-dir", m_watch},
                               &log));
  EXPECT_NE(std::string::npos, log.find("another instance is already serving"))
      << log;
  RawClient client;
  EXPECT_TRUE(client.Connect(m_daemon->socketPath()))
      << "the first instance still serves";
}

TEST_F(DaemonLifecycle, StaleSocketIsReplacedOtherFilesAreNot) {
  const std::string path = m_run + "/" + kPipeName;
  {
    // bind creates the socket file and close does not remove it, so the path is left as a daemon
    // that died without cleaning up would leave it.
    int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(0, bind(stale, reinterpret_cast<struct sockaddr*>(&address),
                      sizeof address));
    close(stale);  // the file stays, nobody listens
  }
  StartDaemon();
  EXPECT_NE(std::string::npos, m_daemon->Log().find("removing stale socket"));
  ASSERT_EQ(0, m_daemon->Stop());
  EXPECT_NE(0, access(path.c_str(), F_OK)) << "removed at the stop";

  // A regular file at the same path: the daemon must give up with status 1 and not delete what it
  // did not make.
  std::ofstream(path) << "not a socket";
  std::string log;
  EXPECT_EQ(1, RunDaemonToExit({"--runtime-dir", m_run, "--watch-dir", m_watch},
                               &log));
  EXPECT_NE(std::string::npos, log.find("is not a socket")) << log;
  EXPECT_EQ(0, access(path.c_str(), F_OK)) << "left alone";
}

TEST_F(DaemonLifecycle, UnsafeRuntimeDirectoryIsRefused) {
  chmod(m_run.c_str(), 0777);
  std::string log;
  EXPECT_EQ(1, RunDaemonToExit({"--runtime-dir", m_run, "--watch-dir", m_watch},
                               &log));
  EXPECT_NE(std::string::npos, log.find("writable by others")) << log;
  // A group member could replace the socket in a group-writable one.
  chmod(m_run.c_str(), 0770);
  EXPECT_EQ(1, RunDaemonToExit({"--runtime-dir", m_run, "--watch-dir", m_watch},
                               &log));
  EXPECT_NE(std::string::npos, log.find("writable by its group")) << log;
  // Back to a private mode, so that the owner is the only thing left to object to in the next
  // start.
  chmod(m_run.c_str(), 0700);
  // Only root can give a directory away, so other users skip this part.
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(m_run.c_str(), 4321, 4321));
    EXPECT_EQ(1, RunDaemonToExit(
                     {"--runtime-dir", m_run, "--watch-dir", m_watch}, &log));
    EXPECT_NE(std::string::npos, log.find("belongs to uid 4321")) << log;
  }
}

TEST_F(DaemonLifecycle, CreatedDirectoryAndSocketPermissions) {
  // Null where the system has no such group; the case that relies on the default group is then not
  // added, and dialout is not dereferenced.
  struct group* dialout = getgrnam("dialout");
  struct Case {
    std::vector<std::string> extra;
    bool withGroup;
    mode_t dirMode;
    mode_t socketMode;
  };
  std::vector<Case> cases = {
      {{"--socket-group", ""}, false, 0700, 0600},
      {{"--socket-group", "", "--socket-mode", "0640"}, false, 0700, 0640},
  };
  if (dialout) cases.push_back({{}, true, 0750, 0660});
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string run = tmp.path() + "/fresh";  // does not exist yet
    std::vector<std::string> args = {"--watch-dir", m_watch};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // A daemon of its own instead of StartDaemon, whose m_run already exists: here the daemon has
    // to create the directory and set its mode.
    Daemon daemon(run, args);
    ASSERT_TRUE(daemon.started()) << daemon.Log();
    struct stat dir = StatOf(run);
    struct stat sock = StatOf(daemon.socketPath());
    EXPECT_EQ(c.dirMode, dir.st_mode & 0777);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    EXPECT_EQ(c.socketMode, sock.st_mode & 0777);
    if (c.withGroup) {
      EXPECT_EQ(dialout->gr_gid, sock.st_gid);
      EXPECT_EQ(dialout->gr_gid, dir.st_gid);
    }
    EXPECT_EQ(0, daemon.Stop());
    EXPECT_NE(0, access(run.c_str(), F_OK)) << "a directory it made goes too";
  }
}

TEST_F(DaemonLifecycle, RuntimeDirectoryFromTheEnvironment) {
  // The child inherits this through fork and execl, and no --runtime-dir is passed that could
  // decide the place instead.
  setenv("QERNSMGR_RUNTIME_DIR", m_run.c_str(), 1);
  pid_t pid = fork();
  if (pid == 0) {
    execl(DaemonPath().c_str(), "qernsmgr-commmgr", "--watch-dir",
          m_watch.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; the status check at the end then fails too.
    _exit(127);
  }
  const std::string path = m_run + "/" + kPipeName;
  RawClient client;
  // Started by hand, so the test retries the connection until the socket is there.
  EXPECT_TRUE(WaitUntil([&] { return client.Connect(path); }, 5000));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DaemonLifecycle, ClientIdentityIsLogged) {
  StartDaemon();
  auto client = Connect();
  // The answer shows that the daemon has taken the connection before its log is searched.
  ASSERT_TRUE(client->Request(0, "ENUMERATE"));
  std::string comm;
  std::ifstream("/proc/self/comm") >> comm;
  EXPECT_NE(std::string::npos,
            m_daemon->Log().find("client connected: pid " +
                                 std::to_string(getpid()) + " uid " +
                                 std::to_string(getuid()) + " (" + comm + ")"))
      << m_daemon->Log();
  client->Close();
  EXPECT_TRUE(m_daemon->WaitForLog("client disconnected: pid", 2000));
}

TEST_F(DaemonLifecycle, OtherUsersOutsideTheGroupAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Both directories are opened for searching and the socket for writing, so that file permissions
  // do not stop the other user and the refusal has to come from the daemon.
  chmod(m_tmp.path().c_str(), 0755);
  chmod(m_run.c_str(), 0755);
  StartDaemon({"--socket-group", "", "--socket-mode", "0666"});
  const std::string path = m_daemon->socketPath();
  pid_t pid = fork();
  if (pid == 0) {
    // Groups and gid go first: after setuid the process no longer has the privilege to change
    // them. The exit codes 3, 4 and 5 tell the parent which step failed.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
      _exit(3);
    RawClient client;
    if (!client.Connect(path)) _exit(4);
    // The result is ignored because the daemon may already have hung up; only the close counts.
    client.SendControl(0, "ENUMERATE");
    _exit(client.WaitClosed(3000) ? 0 : 5);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the daemon hangs up on it";
  EXPECT_TRUE(m_daemon->WaitForLog("client refused: pid", 2000));
  EXPECT_NE(std::string::npos, m_daemon->Log().find("uid 65534"));
  auto allowed = Connect();
  EXPECT_TRUE(allowed->Request(0, "ENUMERATE"));
}

TEST_F(DaemonLifecycle, StopSignalsCloseEverythingAndRemoveTheSocket) {
  // Each round plugs the modem and starts a daemon anew, with a port held open, so both signals
  // meet the same state.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    auto modem = Plug(kModem);
    StartDaemon();
    auto client = Connect();
    const int32_t port = WaitForPort(*client, modem->slavePath());
    ASSERT_EQ("SUCCEED", client->RequestText(port, "OPEN"));

    const int64_t asked = NowMs();
    EXPECT_EQ(0, m_daemon->Stop(signal));
    EXPECT_LT(NowMs() - asked, 5000);
    const std::string log = m_daemon->Log();
    EXPECT_NE(std::string::npos, log.find("closed: daemon stopping")) << log;
    EXPECT_NE(0, access(m_daemon->socketPath().c_str(), F_OK));
    EXPECT_TRUE(client->WaitClosed(1000));
    modem->Unlink();
  }
}

}  // namespace
}  // namespace daemontest
