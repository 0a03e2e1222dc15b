// The library against the real daemon: enumerate, state, open, write and
// the reply through the data callback, a busy port for a second process,
// the farewell releasing ports, hot-plug and a device vanishing while open
// reaching the device-state callbacks.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "QERNSMgr.h"
#include "daemon_testkit.h"

namespace daemontest {
namespace {

// Both links have the same part before "-if", so the daemon has to list them as two ports of one
// device.
constexpr const char kModemIf0[] = "usb-Acme_Modem_X100_SN123-if00-port0";
constexpr const char kModemIf2[] = "usb-Acme_Modem_X100_SN123-if02-port0";
constexpr int kSettleMs = 40;

// What the callbacks saw. They run on library threads.
struct Seen {
  // Guards data and states. The callbacks hold it while they append, the waiting test while it
  // looks.
  std::mutex mutex;
  std::condition_variable changed;
  std::string data;
  std::vector<int32_t> states;
};
// Global because the callbacks get no context argument. Nothing here empties it, so a test that
// compares the complete contents needs a process in which no earlier test has added any.
Seen g_seen;

// Pieces are appended in the order they come, since one answer of the modem may be split over
// several calls. The length is used because the data need not end with a NUL.
void QERNMGR_CALL OnData(const char* data, int32_t length) {
  std::lock_guard<std::mutex> hold(g_seen.mutex);
  g_seen.data.append(data, static_cast<size_t>(length));
  g_seen.changed.notify_all();
}

void QERNMGR_CALL OnState(int32_t state) {
  std::lock_guard<std::mutex> hold(g_seen.mutex);
  g_seen.states.push_back(state);
  g_seen.changed.notify_all();
}

// Takes the mutex itself, so it must not be called from a predicate of WaitSeen, which already
// holds it; the thread would block on itself.
std::string SeenStates() {
  std::lock_guard<std::mutex> hold(g_seen.mutex);
  std::string text;
  for (int32_t state : g_seen.states) text += std::to_string(state) + " ";
  return text;
}

// Runs done with the mutex held, so predicates read g_seen directly. The condition is tested
// before the first wait, which means that events from before the call count too. Returns false if
// it still does not hold when the time is up.
bool WaitSeen(const std::function<bool()>& done, int timeoutMs) {
  std::unique_lock<std::mutex> hold(g_seen.mutex);
  return g_seen.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                 done);
}

// The second client process, driven line by line.
class SecondClient {
 public:
  // Starts the client with its input and output on two pipes. If the pipes cannot be made, both
  // streams stay null and Ask gives -9999.
  explicit SecondClient(const std::string& runtimeDir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      // The child must not keep the writing end of its own input, or it would never see the end of
      // it when the parent closes its side.
      close(in[1]);
      close(out[0]);
      // Points the client at the same directory as the test, so that both talk to one daemon.
      setenv("QERNSMGR_RUNTIME_DIR", runtimeDir.c_str(), 1);
      execl(QERN_SECOND_CLIENT_PATH, "e2e_second_client",
            static_cast<char*>(nullptr));
      // Reached only if execl failed. The parent then reads end of file and Ask gives -9999.
      _exit(127);
    }
    // The parent gives up the child's ends. With out[1] still open here, fgets would hang after
    // the child's death instead of reporting the end.
    close(in[0]);
    close(out[1]);
    m_in = fdopen(in[1], "w");
    m_out = fdopen(out[0], "r");
  }
  ~SecondClient() {
    if (m_in) {
      // Sent before the streams are closed; the wait afterwards leaves no zombie behind.
      Ask("quit");
      fclose(m_in);
    }
    if (m_out) fclose(m_out);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  // One line out, one line back. The client has to answer every command with exactly one line, or
  // later answers would be matched to the wrong command. -9999 means there was no answer at all.
  int32_t Ask(const std::string& command) {
    if (!m_in || !m_out) return -9999;
    fprintf(m_in, "%s\n", command.c_str());
    // A stream on a pipe is buffered. Without the flush the command would stay here while both
    // sides wait for each other.
    fflush(m_in);
    char line[64];
    if (!fgets(line, sizeof line, m_out)) return -9999;
    // atol gives 0 for a line without a leading number, so the client has to answer in numbers.
    return static_cast<int32_t>(atol(line));
  }

 private:
  pid_t m_pid = -1;
  FILE* m_in = nullptr;
  FILE* m_out = nullptr;
};

class LibraryWithDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a client or daemon that has gone then fails with an error instead of ending the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    // Set before Init, so that the library looks for the daemon in this test's own directory.
    setenv("QERNSMGR_RUNTIME_DIR", m_run.c_str(), 1);
  }

  // Can be called again after Stop: the new daemon gets the same directories, so a running library
  // can find it. The assertion leaves only this helper, not the test that called it.
  void StartDaemon() {
    m_daemon = std::make_unique<Daemon>(
        m_run,
        std::vector<std::string>{"--watch-dir", m_watch, "--settle-ms",
                                 std::to_string(kSettleMs), "--verbose"});
    ASSERT_TRUE(m_daemon->started()) << m_daemon->Log();
  }

  void Init() {
    ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Init(m_logs.c_str()));
    // Reached only on success, so TearDown does not release a library that was never initialised.
    m_initialised = true;
  }

  void TearDown() override {
    // The library goes first, while the daemon is still there to take its farewell.
    if (m_initialised) QERNMGR_Release();
    if (HasFailure()) {
      std::ifstream log(m_logs + "/QERNSMgr.log");
      std::stringstream text;
      text << log.rdbuf();
      ADD_FAILURE() << "library log:\n"
                    << text.str().substr(text.str().size() > 20000
                                             ? text.str().size() - 20000
                                             : 0)
                    << (m_daemon ? "\ndaemon log:\n" + m_daemon->Log() : "");
    }
    if (m_daemon && m_daemon->pid() > 0) {
      // A daemon that does not exit with 0 fails the test, even if all checks before passed.
      EXPECT_EQ(0, m_daemon->Stop()) << m_daemon->Log();
    }
  }

  // The port number of `path` once the library lists it, else -1.
  int32_t WaitForPort(const std::string& path,
                      std::string* deviceName = nullptr,
                      int32_t* open = nullptr) {
    auto info = std::make_unique<QERN_PORT_INFO>();
    int32_t found = -1;
    // Asks again for up to 5 seconds, because the daemon may not have noticed the device yet. A
    // failed enumeration counts as "not yet".
    WaitUntil(
        [&] {
          if (QERNMGR_EnumeratePortInfo(info.get()) != QERNMGR_SUCCESS)
            return false;
          // Bounded by the array size as well as by the reported count, so the loop stays inside
          // the record whatever the count says.
          for (int e = 0; e < info->lEntryCount && e < QERN_PORT_MAX_ENTRIES;
               ++e) {
            const QERN_PORT_ENTRY& entry = info->entries[e];
            for (int i = 0; i < entry.lItemCount && i < QERN_PORT_MAX_ITEMS;
                 ++i) {
              // The comparison ends at the first NUL of szItemText, so details behind the path do
              // not disturb it.
              if (path == entry.items[i].szItemText) {
                found = entry.items[i].lValue1;
                if (deviceName) *deviceName = entry.szEntryText;
                if (open) *open = entry.items[i].lValue2;
                return true;
              }
            }
          }
          return false;
        },
        5000);
    return found;
  }

  // Declared first because the paths below are made from it. Members are destroyed in reverse
  // order, so the daemon object goes before the directories it works in.
  TempDir m_tmp;
  std::string m_run = m_tmp.Sub("run");
  std::string m_watch = m_tmp.Sub("watch");
  std::string m_logs = m_tmp.Sub("logs");
  std::unique_ptr<Daemon> m_daemon;
  bool m_initialised = false;
};

TEST_F(LibraryWithDaemon, EnumerateAndState) {
  PtyInterface if0(m_watch, kModemIf0);
  PtyInterface if2(m_watch, kModemIf2);
  StartDaemon();
  Init();
  std::string name;
  int32_t open = -1;
  const int32_t port0 = WaitForPort(if0.slavePath(), &name, &open);
  const int32_t port2 = WaitForPort(if2.slavePath());
  ASSERT_GE(port0, 0);
  ASSERT_GE(port2, 0);
  EXPECT_NE(port0, port2);
  EXPECT_EQ("Acme Modem X100 SN123", name);
  // 0 is the value of a port nobody has open; the next test sees 1 after opening one.
  EXPECT_EQ(0, open);

  auto info = std::make_unique<QERN_PORT_INFO>();
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_EnumeratePortInfo(info.get()));
  EXPECT_EQ(1, info->lEntryCount);
  EXPECT_EQ(2, info->entries[0].lItemCount);

  EXPECT_EQ(QERNMGR_PORT_FREE, QERNMGR_GetPortState(port0));
  // 200 is a number the daemon has not given out: with two interfaces in a fresh registry the low
  // numbers are used.
  EXPECT_EQ(QERNMGR_PORT_NOT_FOUND, QERNMGR_GetPortState(200));
  EXPECT_EQ(QERNMGR_ERR_FAILED, QERNMGR_Open(200));
}

TEST_F(LibraryWithDaemon, OpenWriteAndReceiveTheReply) {
  PtyInterface modem(m_watch, kModemIf0);
  StartDaemon();
  Init();
  const int32_t port = WaitForPort(modem.slavePath());
  ASSERT_GE(port, 0);
  // Registered before the port is opened, so that no early data can be missed.
  ASSERT_EQ(QERNMGR_SUCCESS,
            QERNMGR_RegisterCommDataReadCallback(OnData, port));

  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Open(port));
  // The daemon's own "PORTOPEN" is a state other than free.
  EXPECT_EQ(QERNMGR_PORT_UNAVAILABLE, QERNMGR_GetPortState(port));
  int32_t open = 0;
  WaitForPort(modem.slavePath(), nullptr, &open);
  EXPECT_EQ(1, open);

  int32_t sendResult = 0;
  EXPECT_EQ(QERNMGR_SUCCESS, QERNMGR_Write(port, "ATI\r", 4, 0, &sendResult));
  EXPECT_EQ("ATI\r", modem.Read(4, 2000));
  ASSERT_TRUE(modem.Write("Acme X100\r\nOK\r\n"));
  // Waits for the complete text, as the answer may come in several pieces.
  EXPECT_TRUE(
      WaitSeen([] { return g_seen.data == "Acme X100\r\nOK\r\n"; }, 3000))
      << g_seen.data;

  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Close(port));
  EXPECT_EQ(QERNMGR_PORT_FREE, QERNMGR_GetPortState(port));
  // Not open any more: the daemon's write result is a failure.
  EXPECT_EQ(-1, QERNMGR_Write(port, "AT\r", 3, 0, &sendResult));
}

TEST_F(LibraryWithDaemon, SecondProcessFindsThePortBusyUntilTheFarewell) {
  PtyInterface modem(m_watch, kModemIf0);
  StartDaemon();
  Init();
  const int32_t port = WaitForPort(modem.slavePath());
  ASSERT_GE(port, 0);
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Open(port));

  SecondClient other(m_run);
  // The answer to "init" is awaited before anything else is asked, so the second client is
  // connected when the port is tried.
  ASSERT_EQ(QERNMGR_SUCCESS, other.Ask("init " + m_logs));
  const std::string number = std::to_string(port);
  EXPECT_EQ(QERNMGR_PORT_UNAVAILABLE, other.Ask("state " + number));
  EXPECT_EQ(QERNMGR_ERR_FAILED, other.Ask("open " + number));
  EXPECT_EQ(-1, other.Ask("write " + number + " AT"));

  // Our farewell ("CLIENT_DISCONNECT") gives the port back.
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Release());
  // Keeps TearDown from releasing the library a second time.
  m_initialised = false;
  // Repeated because the daemon handles the farewell in its own time after Release has returned
  // here.
  EXPECT_TRUE(WaitUntil(
      [&] { return other.Ask("state " + number) == QERNMGR_PORT_FREE; }, 3000));
  EXPECT_EQ(QERNMGR_SUCCESS, other.Ask("open " + number));
  EXPECT_EQ(QERNMGR_SUCCESS, other.Ask("write " + number + " ATZ"));
  // The client adds the CR to the text it was given, so 4 bytes arrive.
  EXPECT_EQ("ATZ\r", modem.Read(4, 2000));
  EXPECT_TRUE(m_daemon->WaitForLog("says goodbye", 2000));
  EXPECT_EQ(QERNMGR_SUCCESS, other.Ask("release"));
}

TEST_F(LibraryWithDaemon, HotPlugReachesTheDeviceStateCallbacks) {
  StartDaemon();
  Init();
  ASSERT_EQ(QERNMGR_SUCCESS,
            QERNMGR_RegisterDeviceStateProcessCallback(OnState));
  auto info = std::make_unique<QERN_PORT_INFO>();
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_EnumeratePortInfo(info.get()));
  // The empty list shows that the insertion seen next comes from the link made below.
  EXPECT_EQ(0, info->lEntryCount);

  auto modem = std::make_unique<PtyInterface>(m_watch, kModemIf0);
  ASSERT_TRUE(WaitSeen(
      [] {
        // The whole list is compared, so a second report for the same device would not match.
        return g_seen.states == std::vector<int32_t>{QERNMGR_DEV_STATE_INSERT};
      },
      3000))
      << SeenStates();
  EXPECT_GE(WaitForPort(modem->slavePath()), 0);

  // Only the link is removed; the pty itself stays open. The daemon has to notice the change in
  // the watched directory.
  modem->Unlink();
  EXPECT_TRUE(WaitSeen(
      [] {
        return g_seen.states == std::vector<int32_t>{QERNMGR_DEV_STATE_INSERT,
                                                     QERNMGR_DEV_STATE_PULLOUT};
      },
      3000))
      << SeenStates();
}

TEST_F(LibraryWithDaemon, DeviceVanishingWhileOpen) {
  PtyInterface modem(m_watch, kModemIf0);
  StartDaemon();
  Init();
  ASSERT_EQ(QERNMGR_SUCCESS,
            QERNMGR_RegisterDeviceStateProcessCallback(OnState));
  const int32_t port = WaitForPort(modem.slavePath());
  ASSERT_GE(port, 0);
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Open(port));

  // Closing the master hangs up the slave the daemon has open, as a pulled modem would.
  modem.CloseMaster();  // the modem hangs up / is pulled
  ASSERT_TRUE(WaitSeen(
      [] {
        // No INSERT comes first, because the modem was already there when the callback was
        // registered.
        return g_seen.states == std::vector<int32_t>{QERNMGR_DEV_STATE_PULLOUT};
      },
      3000))
      << SeenStates();
  int32_t sendResult = 0;
  EXPECT_EQ(-1, QERNMGR_Write(port, "AT\r", 3, 0, &sendResult));
  // The port is gone from the daemon's list, not merely closed; a closed one would be reported as
  // free.
  EXPECT_EQ(QERNMGR_PORT_NOT_FOUND, QERNMGR_GetPortState(port));
}

TEST_F(LibraryWithDaemon, DaemonStopAndRestartReachTheCallbacks) {
  PtyInterface modem(m_watch, kModemIf0);
  StartDaemon();
  Init();
  ASSERT_EQ(QERNMGR_SUCCESS,
            QERNMGR_RegisterDeviceStateProcessCallback(OnState));
  // To the library, losing the daemon has to look like losing the devices: a PULLOUT is expected
  // although the modem is still in place.
  ASSERT_EQ(0, m_daemon->Stop());
  ASSERT_TRUE(WaitSeen(
      [] {
        return g_seen.states == std::vector<int32_t>{QERNMGR_DEV_STATE_PULLOUT};
      },
      3000))
      << SeenStates();
  // There is no second Init. The library has to find the new daemon on its own and report the
  // modem as inserted again.
  StartDaemon();
  // The library reconnects about once a second.
  ASSERT_TRUE(WaitSeen([] { return g_seen.states.size() == 2; }, 5000))
      << SeenStates();
  EXPECT_EQ(QERNMGR_DEV_STATE_INSERT, g_seen.states[1]);
  EXPECT_GE(WaitForPort(modem.slavePath()), 0);
}

}  // namespace
}  // namespace daemontest
