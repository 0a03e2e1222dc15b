// qernsmgr against the daemon and the modem simulator: each command's
// output and exit status, every cause of "no server", a busy port, an
// unknown port, signals, a closed output, JSON lines of monitor.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tool_harness.h"

namespace tooltest {
namespace {

// Exit codes as --help documents them.
constexpr int kOk = 0, kDeviceError = 1, kTimeout = 2, kNoServer = 3,
              kUnknownPort = 4, kBusy = 5, kUsage = 64, kInterrupted = 130,
              kTerminated = 143;

// Gives each test a freshly started simulator and daemon, so modem state such as echo or a lost
// device does not carry over into the next test.
class CliTest : public ::testing::Test {
 protected:
  // A failed assertion here makes the framework skip the test body, so the tests can rely on a
  // running world.
  void SetUp() override { ASSERT_TRUE(world.Start()) << Logs(); }
  // Either process may be absent when the start failed half way, hence the checks before reading
  // its error output.
  std::string Logs() {
    std::string text;
    if (world.Simulator()) text += "sim:\n" + world.Simulator()->Err();
    if (world.Daemon()) text += "daemon:\n" + world.Daemon()->Err();
    return text;
  }
  // The tail of the library's log, for failure messages.
  std::string LibraryLog() {
    std::vector<std::string> lines =
        qern_test::ReadLines(world.LogDir() + "/QERNSMgr.log");
    std::string text = "library log:\n";
    // Starts 60 lines before the end, or at 0 for a shorter log: with 75 lines it begins at index
    // 15. Comparing first keeps the unsigned subtraction from wrapping.
    for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size();
         ++i)
      text += lines[i] + "\n";
    return text;
  }
  // Interface 2 answers AT commands. Tests that need a port which stays silent use interface 0
  // instead. The number is looked up because the daemon assigns it.
  std::string AtPort() { return std::to_string(world.PortOf("SIM0001", 2)); }
  ModemWorld world;
};

// A file that cannot be opened gives an empty text, so the caller's check on the content fails
// instead of this helper.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts occurrences, not lines: the search resumes one character after each hit, so two on one
// line count twice. Callers pass a text that stands once in a row, or a newline to count lines.
int CountLines(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at)
    ++count;
  return count;
}

TEST_F(CliTest, ListShowsEveryPortOfTheDevice) {
  RunResult list = world.Cli({"list"});
  ASSERT_EQ(list.exitCode, kOk) << list.err;
  // Without any newline, npos + 1 wraps to 0 and the header is empty, so the checks below fail
  // rather than throw.
  const std::string header = list.out.substr(0, list.out.find('\n') + 1);
  EXPECT_EQ(header.rfind("DEVICE ", 0), 0u) << list.out;
  EXPECT_TRUE(Contains(header, "  PORT  IF  PATH ")) << list.out;
  EXPECT_TRUE(Contains(header, "  STATE\n")) << list.out;
  // The device name is repeated in each row, so four hits mean four ports; the next check wants
  // all four of them free.
  EXPECT_EQ(CountLines(list.out, "Qern Sim Modem SIM0001"), 4) << list.out;
  EXPECT_EQ(CountLines(list.out, " free\n"), 4) << list.out;
  for (int iface = 0; iface < 4; ++iface)
    EXPECT_GE(world.PortOf("SIM0001", iface), 0) << list.out;
  EXPECT_EQ(list.err, "");
}

TEST_F(CliTest, StateTellsFreeAndNotFound) {
  RunResult free = world.Cli({"state", AtPort()});
  EXPECT_EQ(free.exitCode, kOk) << free.err;
  // The simulator's ports are pseudo-terminals, hence the path under /dev/pts. Its number varies,
  // so only the beginning is compared.
  EXPECT_TRUE(Contains(free.out, "port " + AtPort() + " (/dev/pts/"));
  EXPECT_TRUE(Contains(free.out, "): free\n")) << free.out;

  // For state, an unknown port is an answer and goes to standard output; the other commands report
  // it as an error.
  RunResult unknown = world.Cli({"state", "250"});
  EXPECT_EQ(unknown.exitCode, kUnknownPort);
  EXPECT_EQ(unknown.out, "port 250: not found\n");
}

TEST_F(CliTest, SendPrintsAnswersUntilTheFinalResult) {
  // The rows share one modem, so what a row changes there lasts until it is undone. Expected texts
  // may appear anywhere in the output, and absent ones nowhere.
  struct Case {
    std::vector<std::string> commands;
    int exitCode;
    std::vector<std::string> expected;  // lines in the output
    std::vector<std::string> absent;
  } cases[] = {
      {{"ATI"},
       kOk,
       {"ATI\n", "Manufacturer: Qern\n", "IMEI: 861234000000001\n", "OK\n"},
       {}},
      {{"AT+CSQ", "AT+CGSN"}, kOk, {"+CSQ: ", "861234000000001\n"}, {}},
      // An error result stops the sequence: ATI is never sent.
      {{"AT+NOSUCH", "ATI"},
       kDeviceError,
       {"AT+NOSUCH\n", "ERROR\n"},
       {"Manufacturer"}},
      {{"ATD123;"}, kDeviceError, {"NO CARRIER\n"}, {}},
      {{"AT+CPIN=\"0000\""},
       kDeviceError,
       {"+CME ERROR: incorrect password\n"},
       {}},
      // With echo off only the answers are printed.
      {{"ATE0", "AT+CGMI"}, kOk, {"ATE0\n", "Qern\nOK\n"}, {"AT+CGMI"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"send", AtPort()};
    args.insert(args.end(), c.commands.begin(), c.commands.end());
    RunResult result = world.Cli(args);
    // The exit code follows the final result: OK gives 0, while ERROR, NO CARRIER and +CME ERROR
    // all give 1.
    EXPECT_EQ(result.exitCode, c.exitCode) << c.commands[0] << result.err;
    for (const std::string& line : c.expected)
      EXPECT_TRUE(Contains(result.out, line)) << line << " in\n" << result.out;
    for (const std::string& text : c.absent)
      EXPECT_FALSE(Contains(result.out, text)) << text << " in\n" << result.out;
    // The port is closed again afterwards.
    EXPECT_EQ(world.Cli({"state", AtPort()}).exitCode, kOk);
    // Echo is the modem's state: turn it back on for the next case.
    world.Cli({"send", AtPort(), "ATE1"});
  }
}

// A send that gave up leaves its answer on the way: the next send must not
// take it for its own.
TEST_F(CliTest, SendNeverTakesAnEarlierAnswerForItsOwn) {
  // Whether the late answer arrives before, during or after the next open depends on timing, so
  // the race is run several times.
  for (int round = 0; round < 5; ++round) {
    // A time-out of 0 gives up right after sending, while the modem still works on its reply.
    RunResult early = world.Cli({"send", "--timeout", "0", AtPort(), "ATI"});
    EXPECT_EQ(early.exitCode, kTimeout) << early.err;
    RunResult next = world.Cli({"send", AtPort(), "AT+CGMI"});
    EXPECT_EQ(next.exitCode, kOk) << next.err;
    // The whole output is compared: a left-over "Manufacturer: Qern" line or an additional OK
    // would fail the test.
    EXPECT_EQ(next.out, "AT+CGMI\nQern\nOK\n") << "round " << round;
  }
}

TEST_F(CliTest, CtrlCEndsASendWithItsOwnExitCode) {
  // Interface 0 does not answer, so the send is still waiting when the signal comes. On interface
  // 2 it could finish first.
  const std::string diag = std::to_string(world.PortOf("SIM0001", 0));
  auto send = world.StartCli({"send", "--timeout", "20000", diag, "AT"}, false);
  ASSERT_TRUE(send);
  // The signal must not be sent before the port is open; otherwise the check that it is closed
  // again would prove nothing.
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] {
        return world.Cli({"state", diag}).exitCode == kBusy;
      },
      10000));
  send->Signal(SIGINT);
  // 130 is the shell convention of 128 plus the signal number, with SIGINT being 2.
  EXPECT_EQ(send->Wait(10000), kInterrupted) << send->Err();
  EXPECT_TRUE(Contains(send->Err(), "interrupted")) << send->Err();
  EXPECT_EQ(world.Cli({"state", diag}).exitCode, kOk);  // closed again
}

TEST_F(CliTest, SendTimesOutOnAPortThatNeverAnswers) {
  const std::string diag = std::to_string(world.PortOf("SIM0001", 0));
  RunResult result = world.Cli({"send", "--timeout", "400", diag, "AT"});
  EXPECT_EQ(result.exitCode, kTimeout) << result.err;
  EXPECT_TRUE(Contains(result.err,
                       "no final result from port " + diag + " within 400 ms"))
      << result.err;
  // The program must use up its full time-out. The upper limit, 400 * 5 + 3000 = 5000 ms, leaves
  // room for starting, connecting and closing on a slow machine.
  EXPECT_GE(result.elapsedMs, 400);
  EXPECT_LT(result.elapsedMs, 400 * 5 + 3000);
  EXPECT_EQ(world.Cli({"state", diag}).exitCode, kOk);  // closed again
}

TEST_F(CliTest, ABusyPortIsReportedAndFreedWhenItsHolderEnds) {
  const std::string port = AtPort();
  // With its input left open, term keeps the port until the test closes that input, which makes it
  // a controllable holder.
  auto holder = world.StartCli({"term", port}, true);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] {
        return world.Cli({"state", port}).exitCode == kBusy;
      },
      10000, 50))
      << holder->Err();

  // Only this daemon's own client holds the port, so the text must say so and not name another
  // program.
  RunResult state = world.Cli({"state", port});
  EXPECT_TRUE(Contains(state.out, "unavailable (open by a client"))
      << state.out;
  RunResult send = world.Cli({"send", port, "AT"});
  EXPECT_EQ(send.exitCode, kBusy);
  EXPECT_TRUE(Contains(send.err, "busy")) << send.err;
  RunResult term = world.Cli({"term", port});
  EXPECT_EQ(term.exitCode, kBusy);
  RunResult list = world.Cli({"list"});
  // Exactly one row is open: the refused send and term must not have changed the state of another
  // port.
  EXPECT_EQ(CountLines(list.out, " open\n"), 1) << list.out;

  // The holder keeps working meanwhile and ends at the end of its input.
  holder->Write("AT+CGMI\n");
  // The end of input follows directly behind the command, yet the answer must still be printed
  // before the program exits.
  holder->CloseStdin();
  EXPECT_EQ(holder->Wait(15000), kOk) << holder->Err();
  EXPECT_TRUE(Contains(holder->Out(), "Qern\n")) << holder->Out();
  EXPECT_EQ(world.Cli({"state", port}).exitCode, kOk);
}

TEST_F(CliTest, UnknownPortsAreRefusedByEveryCommand) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"send", "250", "AT"},
                                             {"term", "250"},
                                             {"monitor", "250"},
                                             {"state", "250"}}) {
    RunResult result = world.Cli(args);
    EXPECT_EQ(result.exitCode, kUnknownPort) << args[0] << result.err;
    // The state command prints its finding on standard output, so only its exit code is checked.
    if (args[0] != "state") {
      EXPECT_TRUE(Contains(result.err, "unknown port 250")) << result.err;
    }
  }
}

TEST_F(CliTest, TermSendsEachLineAndPrintsTheDevice) {
  // Taken before the program starts, so the measured time includes at least the whole quiet period
  // at the end.
  const int64_t start = NowMs();
  RunResult result =
      world.Cli({"term", AtPort()}, "ATI\r\nAT+CSQ\nAT+NOSUCH\n");
  // Unlike send, term does not turn the device's ERROR into its exit code; reaching the end of the
  // input counts as success.
  EXPECT_EQ(result.exitCode, kOk) << result.err;
  EXPECT_TRUE(Contains(result.out, "ATI\nManufacturer: Qern\n")) << result.out;
  EXPECT_TRUE(Contains(result.out, "+CSQ: ")) << result.out;
  EXPECT_TRUE(Contains(result.out, "AT+NOSUCH\nERROR\n")) << result.out;
  // The first input line ends in CR LF and the others in LF; neither those nor the device's line
  // ends may leave a carriage return in the output.
  EXPECT_EQ(result.out.find('\r'), std::string::npos);
  EXPECT_TRUE(Contains(result.err, "connected to port " + AtPort()));
  // It ends once the device has been quiet for half a second.
  EXPECT_GE(NowMs() - start, 500);
}

TEST_F(CliTest, TermEndsOnInterrupt) {
  auto term = world.StartCli({"term", AtPort()}, true);
  ASSERT_TRUE(term);
  term->Write("AT+CGMM\n");
  // Seeing the answer proves that the session is running, so the signal meets an open port and not
  // a program still starting.
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return Contains(term->Out(), "Sim Modem"); }, 10000));
  term->Signal(SIGINT);
  EXPECT_EQ(term->Wait(10000), kInterrupted);
  EXPECT_EQ(world.Cli({"state", AtPort()}).exitCode, kOk);
}

// True when `text` begins with a time stamp "2024-05-01 12:00:00.123 ".
bool StartsWithStamp(const std::string& text) {
  // In this pattern a d stands for one digit and other characters for themselves. It is 24 long,
  // with the blank after the milliseconds.
  const std::string shape = "dddd-dd-dd dd:dd:dd.ddd ";
  if (text.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// Every line of `text` that contains `part` begins with a time stamp, and
// there is at least one.
bool StampedLinesWith(const std::string& text, const std::string& part) {
  int found = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is examined too; start then moves past the end and stops the
    // loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (Contains(line, part)) {
      if (!StartsWithStamp(line)) return false;
      ++found;
    }
    start = end + 1;
  }
  // Without a hit the answer is false, so a misspelled or missing text cannot pass as "all
  // stamped".
  return found > 0;
}

TEST(CliMonitorTest, ShowsDataAndThePullOutAndReturnOfTheDevice) {
  // The modem reports its signal quality every second by itself.
  ModemWorld world({"--unsolicited", "1"});
  ASSERT_TRUE(world.Start());
  const std::string port = std::to_string(world.PortOf("SIM0001", 2));
  auto monitor = world.StartCli({"monitor", port}, false);
  ASSERT_TRUE(monitor);
  // Data must flow before the device is pulled out; only then is it known that the monitor has
  // opened the port.
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return Contains(monitor->Out(), "port " + port + ": +CSQ: "); },
      10000))
      << monitor->Out() << monitor->Err();
  world.Control("pullout");
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return Contains(monitor->Out(), "device pulled out"); }, 10000))
      << monitor->Out();
  world.Control("insert");
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] {
        return Contains(monitor->Out(), "port " + port + " opened again");
      },
      15000))
      << monitor->Out();
  // Data flows again after the return.
  const size_t before = monitor->Out().size();
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return Contains(monitor->Out().substr(before), ": +CSQ: "); },
      10000))
      << monitor->Out();
  monitor->Signal(SIGTERM);
  // 143 is 128 plus SIGTERM's number, 15. The port must be released on this path as well as on an
  // interrupt.
  EXPECT_EQ(monitor->Wait(10000), kTerminated);
  const std::string out = monitor->Out();
  EXPECT_TRUE(StampedLinesWith(out, " device pulled out")) << out;
  EXPECT_TRUE(Contains(out, "  - port " + port + " /dev/pts/")) << out;
  EXPECT_TRUE(Contains(out, "device inserted\n")) << out;
  EXPECT_TRUE(Contains(out, "  + port " + port + " /dev/pts/")) << out;
  EXPECT_TRUE(Contains(out, "monitor ended\n")) << out;
  EXPECT_TRUE(StampedLinesWith(out, " monitoring ")) << out;
  EXPECT_TRUE(StampedLinesWith(out, " port " + port + ": +CSQ: ")) << out;
  EXPECT_TRUE(Contains(out, ",99\n")) << out;
  EXPECT_EQ(world.Cli({"state", port}).exitCode, kOk);  // closed at the end
}

TEST_F(CliTest, MonitorReportsServerLoss) {
  auto monitor = world.StartCli({"monitor"}, false);
  ASSERT_TRUE(monitor);
  // Stopping the daemon before this line appears would test a missing server at the start, not the
  // loss of a running one.
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return Contains(monitor->Out(), "monitoring device events"); },
      10000));
  world.StopDaemon();
  // The loss of the server reaches the monitor as a device pulled out, without a separate event of
  // its own.
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return Contains(monitor->Out(), "device pulled out\n"); }, 10000))
      << monitor->Out() << LibraryLog();
  // Then the list: normally the server is simply gone; when the library
  // reconnected to the daemon while it was shutting down, the request
  // runs into its time-out instead.
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] {
        std::string out = monitor->Out();
        return Contains(out, "(the server is not reachable)\n") ||
               Contains(out, "(port list unavailable: QERNMGR_ERR_TIMEOUT");
      },
      20000))
      << monitor->Out() << LibraryLog();
  monitor->Signal(SIGINT);
  EXPECT_EQ(monitor->Wait(25000), kInterrupted);
  EXPECT_TRUE(Contains(monitor->Out(), "monitor ended\n"));
}

// Runs the program without simulator or daemon, for what must work or fail on its own: a missing
// server, log directories, help and wrong command lines. A test that does need a server creates
// its own world.
class CliUnitTest : public ::testing::Test {
 protected:
  qern_test::TempDir dir{"cli"};
  RunResult Cli(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv = {QERN_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return tooltest::Run(argv, dir.Path(), input, 30000);
  }
};

TEST_F(CliUnitTest, EveryCommandReportsAMissingServer) {
  // An empty private directory keeps a daemon that happens to run on the machine from answering
  // these commands.
  qern_test::RuntimeDir empty;  // no daemon listens here
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"list"},
                                             {"state", "2"},
                                             {"send", "2", "AT"},
                                             {"monitor"},
                                             {"term", "2"}}) {
    std::vector<std::string> full = {"--log-dir", dir.Path()};
    // The general option goes in front, so the same prefix fits each of the five commands.
    full.insert(full.end(), args.begin(), args.end());
    RunResult result = Cli(full);
    EXPECT_EQ(result.exitCode, kNoServer) << args[0] << result.err;
    EXPECT_TRUE(Contains(result.err, "no server")) << result.err;
    // Without --wait a missing server must be reported promptly, well below the 30 seconds a run
    // may take.
    EXPECT_LT(result.elapsedMs, 5000) << args[0];
  }
  // Waiting for it waits that long and then gives up.
  RunResult waited = Cli({"--log-dir", dir.Path(), "--wait", "600", "list"});
  EXPECT_EQ(waited.exitCode, kNoServer);
  EXPECT_GE(waited.elapsedMs, 600);
  // The library's log went to the directory given.
  EXPECT_FALSE(qern_test::ReadLines(dir.File("QERNSMgr.log")).empty());
}

TEST_F(CliUnitTest, LogsToThePerUserStateDirectoryMadeWhenMissing) {
  qern_test::RuntimeDir empty;
  const std::string home = dir.File("home");
  const std::string state = dir.File("state");
  // The program inherits the environment of the test process, so the variables are set here and
  // not passed as arguments.
  ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
  // The XDG rules want absolute paths, so the relative one falls back to the directory below HOME.
  // That row finds the directory already made by the first one; the other two need theirs created.
  struct Case {
    const char* stateHome;  // XDG_STATE_HOME; nullptr: unset
    std::string logDir;
  } cases[] = {
      {nullptr, home + "/.local/state/qernsmgr"},
      {"relative/is/ignored", home + "/.local/state/qernsmgr"},
      {state.c_str(), state + "/qernsmgr"},
  };
  for (const Case& c : cases) {
    if (c.stateHome)
      setenv("XDG_STATE_HOME", c.stateHome, 1);
    else
      unsetenv("XDG_STATE_HOME");
    // No --log-dir is given, so the default directory applies. The command fails for want of a
    // server but must have written its log by then.
    RunResult result = Cli({"list"});
    EXPECT_EQ(result.exitCode, kNoServer) << result.err;
    EXPECT_FALSE(qern_test::ReadLines(c.logDir + "/QERNSMgr.log").empty())
        << c.logDir;
    struct stat info {};
    ASSERT_EQ(stat(c.logDir.c_str(), &info), 0);
    // A log directory made by the program is for its user alone; the mask leaves only the
    // permission bits for the comparison.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << c.logDir;
  }
  unsetenv("XDG_STATE_HOME");
}

// The same name as the scripted server uses; the sockets made below must carry it, or the program
// would report a missing socket in each case.
const char kSocketName[] = "TALVEN VESK QERNSMGR_COMMMGR PIPE NAME";
// The customary id of user nobody on Linux, used as user and as group. One expected message
// contains the number.
constexpr uid_t kNobody = 65534;

// A listening socket at `path` (or, unlistened, a file left over).
int MakeSocket(const std::string& path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure is zeroed and the last byte is left out, so the path stays terminated. A longer
  // path would be cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (listening && listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  // Closing does not remove the file that bind made. A connection to it is then refused, just as
  // after a server that died.
  if (!listening) {
    close(fd);
    return 0;
  }
  return fd;
}

// Runs qernsmgr (as user nobody when asked; only root can) and returns its
// exit code with its standard error.
RunResult RunCli(const std::vector<std::string>& args, const std::string& dir,
                 bool asNobody) {
  const std::string errPath = dir + "/cli.err";
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before the user changes, since nobody may not create files in the test's directory.
    // The descriptor stays usable afterwards.
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDWR);
    // The child leaves with _exit, so it runs none of the test program's exit handlers. 125, 126
    // and 127 differ from the program's own codes and show which step failed.
    if (err < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    // The order is essential: once setuid has given up root, the groups can no longer be changed.
    // Dropping the extra groups keeps a membership of root's from opening the directory after all.
    if (asNobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
                     setuid(kNobody) != 0))
      _exit(125);
    std::vector<std::string> argv = {QERN_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // execv wants writable pointers with a null at the end. They point into argv, which must
    // therefore stay unchanged until the call.
    std::vector<char*> raw;
    for (std::string& arg : argv) raw.push_back(&arg[0]);
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  RunResult result;
  int status = 0;
  waitpid(pid, &status, 0);
  // A program killed by a signal has no exit code and is reported as -1. Standard output went to
  // /dev/null, so out stays empty.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = ReadText(errPath);
  return result;
}

// Whether user nobody can run the CLI where it was built: a build tree
// under a private (0700) directory keeps it out.
bool NobodyCanRunTheCli() {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    // access checks with the real user id, which setuid has changed for root, so each directory on
    // the way to the program counts too.
    _exit(access(QERN_CLI_PATH, X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  // A failed fork gives -1 and counts as no, as does a child that could not change its user.
  return child > 0 && waitpid(child, &status, 0) == child &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each cause of "no server" is named: the path tried, the system's
// reason, a hint. The cases as another user need root, and a build tree
// that user can reach.
TEST(CliNoServerTest, SaysWhatItTriedAndWhy) {
  // The user check comes first, so the helper forks only under root. Everybody else runs just the
  // first three cases.
  const bool root = geteuid() == 0 && NobodyCanRunTheCli();
  if (geteuid() == 0 && !root)
    std::cout << "note: user nobody cannot reach " << QERN_CLI_PATH
              << "; the cases as another user are left out\n";
  // World-readable, so that nobody reaches the runtime directories.
  char base[] = "/tmp/qern-noserver-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  // mkdtemp makes the directory with mode 0700, which would stop nobody here, before the
  // permission that a case wants to test.
  chmod(base, 0755);
  struct group* dialout = getgrnam("dialout");
  // Without a dialout group its place is taken by the number 20, both as the owner of the files
  // and in the expected hint.
  const gid_t group = dialout ? dialout->gr_gid : 20;
  const std::string groupName = dialout ? "dialout" : "20";
  pid_t otherServer = -1;

  struct Case {
    const char* name;
    bool asNobody;
    // Prepares the situation at the path it is given and returns the directory the program shall
    // use, which may be a different one: the first case returns a path that does not exist.
    std::function<std::string(const std::string&)> setUp;  // the dir
    std::vector<std::string> expected;  // with the dir as {dir}
  };
  const std::string socketPath = std::string("{dir}/") + kSocketName;
  std::vector<Case> cases = {
      {"no directory",
       false,
       [](const std::string& dir) { return dir + "-absent"; },
       {"runtime directory {dir}: No such file or directory (the "
        "daemon is not running"}},
      {"no socket",
       false,
       [](const std::string& dir) {
         mkdir(dir.c_str(), 0755);
         return dir;
       },
       {"tried " + socketPath + ": No such file or directory",
        "QERNSMGR_RUNTIME_DIR chooses the directory"}},
      {"left-over socket",
       false,
       [](const std::string& dir) {
         mkdir(dir.c_str(), 0755);
         // The 0 returned for an unlistened socket needs no closing, so the result can be dropped.
         MakeSocket(dir + "/" + kSocketName, false);
         return dir;
       },
       {"tried " + socketPath + ": Connection refused (nobody listens"}},
  };
  if (root) {
    cases.push_back(
        {"closed directory",
         true,
         [&](const std::string& dir) {
           // Mode 0750 with root as owner lets only the group enter. As nobody has no extra groups
           // in this run, the directory itself is the obstacle.
           mkdir(dir.c_str(), 0750);
           (void)!chown(dir.c_str(), 0, group);
           return dir;
         },
         {"cannot enter the runtime directory {dir}: Permission denied (is "
          "the user in group " +
          groupName + "?"}});
    cases.push_back(
        {"closed socket",
         true,
         [&](const std::string& dir) {
           mkdir(dir.c_str(), 0755);
           std::string path = dir + "/" + kSocketName;
           // Somebody really listens, so the failure can come only from the file's permissions and
           // not from a refused connection.
           MakeSocket(path, true);  // open until the test ends
           (void)!chown(path.c_str(), 0, group);
           // bind creates the file with a mode shaped by the umask, so the wanted 0660 is set
           // explicitly afterwards.
           chmod(path.c_str(), 0660);
           return dir;
         },
         {"tried " + socketPath + ": Permission denied (is the user in group " +
          groupName + "?"}});
    cases.push_back(
        {"server of another user",
         false,
         [&](const std::string& dir) {
           mkdir(dir.c_str(), 0777);
           // mkdir's mode is reduced by the umask; chmod makes it a full 0777, since the child
           // must create its socket there as nobody.
           chmod(dir.c_str(), 0777);
           std::string path = dir + "/" + kSocketName;
           // The server has to be a process of its own, because the program looks at the user the
           // listening process runs as. It sleeps until the end of the test kills it.
           otherServer = fork();
           if (otherServer == 0) {
             if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
             if (MakeSocket(path, true) < 0) _exit(1);
             pause();
             _exit(0);
           }
           // The child works in parallel, so the program may start only after the socket file has
           // appeared.
           qern_test::WaitUntil([&] { return access(path.c_str(), F_OK) == 0; },
                                5000);
           return dir;
         },
         {"tried " + socketPath + ": the server there runs as ",
          "(uid 65534); the library talks only to a server of its own user "
          "(uid 0) or root, and refused it"}});
  }
  int index = 0;
  for (const Case& c : cases) {
    const std::string dir =
        c.setUp(std::string(base) + "/run" + std::to_string(++index));
    // Its own log directory: the log is the user's.
    const std::string logDir =
        std::string(base) + "/log" + std::to_string(index);
    mkdir(logDir.c_str(), 0777);
    chmod(logDir.c_str(), 0777);
    // Set only around the run: the forked program inherits it, and the next case starts from a
    // clean environment.
    setenv("QERNSMGR_RUNTIME_DIR", dir.c_str(), 1);
    RunResult result = RunCli({"--log-dir", logDir, "list"}, base, c.asNobody);
    unsetenv("QERNSMGR_RUNTIME_DIR");
    EXPECT_EQ(result.exitCode, 3) << c.name << ": " << result.err;
    // The fixed beginning is checked apart from the reasons, so each cause is reported in the same
    // form.
    EXPECT_EQ(result.err.rfind("qernsmgr: no server: ", 0), 0u)
        << c.name << ": " << result.err;
    for (std::string text : c.expected) {
      // The 5 is the length of "{dir}". Replacing repeats until none is left, which ends because
      // the real path does not contain the marker.
      for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
        text.replace(at, 5, dir);
      EXPECT_TRUE(Contains(result.err, text))
          << c.name << ": " << text << " in\n"
          << result.err;
    }
  }
  // Killed and also reaped, so neither a running server nor a zombie stays behind. Without root no
  // server was started and the id is still -1.
  if (otherServer > 0) {
    kill(otherServer, SIGKILL);
    waitpid(otherServer, nullptr, 0);
  }
  ASSERT_EQ(std::system(("rm -rf '" + std::string(base) + "'").c_str()), 0);
}

TEST(CliMonitorTest, EndsWhenItsOutputIsClosed) {
  ModemWorld world;
  ASSERT_TRUE(world.Start());
  // The single quotes let the shell take paths with blanks as one word.
  const std::string cli =
      std::string("'") + QERN_CLI_PATH + "' --log-dir '" + world.LogDir() + "'";
  // The reader is done after the first insertion.
  Process pipeline({"/bin/sh", "-c", cli + " monitor | grep -m1 inserted"},
                   world.Dir(), "pipeline");
  ASSERT_TRUE(pipeline.Start());
  // The first pull-outs may happen before the monitor listens, so the cycle repeats until grep has
  // seen an insertion, ten times at most.
  for (int round = 0; round < 10 && pipeline.Running(); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    world.Control("pullout");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    world.Control("insert");
    qern_test::WaitUntil([&] { return !pipeline.Running(); }, 2000);
  }
  // A pipeline's exit status is that of its last command, so 0 means that grep found its line. The
  // monitor's own behaviour shows in the empty error output below.
  EXPECT_EQ(pipeline.Wait(10000), kOk) << pipeline.Err();
  EXPECT_TRUE(StartsWithStamp(pipeline.Out())) << pipeline.Out();
  EXPECT_TRUE(Contains(pipeline.Out(), " device inserted\n"));
  EXPECT_EQ(pipeline.Err(), "");

  // Nothing more happens: the closed pipe alone ends it, quietly.
  Process first({"/bin/sh", "-c", cli + " monitor --json | head -n 1"},
                world.Dir(), "first");
  ASSERT_TRUE(first.Start());
  // head leaves after the opening event and no device event follows, so the monitor must notice
  // the closed pipe without having anything to write.
  EXPECT_EQ(first.Wait(10000), kOk) << first.Err();
  const std::string line = first.Out();
  EXPECT_EQ(line.rfind("{\"version\":1,\"time\":\"", 0), 0u) << line;
  // Without a port argument the list of watched ports is empty but still present, so a reader can
  // rely on the member.
  EXPECT_TRUE(Contains(line, "\",\"event\":\"monitoring\",\"ports\":[]}\n"))
      << line;
  EXPECT_EQ(first.Err(), "");
}

TEST(CliMonitorTest, JsonLinesForEachEvent) {
  ModemWorld world;
  ASSERT_TRUE(world.Start());
  const std::string port = std::to_string(world.PortOf("SIM0001", 2));
  auto monitor = world.StartCli({"monitor", "--json", port}, false);
  // The device may be pulled out only after the opening event, or the monitor could miss the
  // events expected below.
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return Contains(monitor->Out(), "\"event\":\"monitoring\""); },
      10000));
  world.Control("pullout");
  world.Control("insert");
  // The reopening comes last in the chain from pull-out to return, so waiting for it also covers
  // the events before it.
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return Contains(monitor->Out(), "\"event\":\"reopened\""); },
      15000))
      << monitor->Out();
  monitor->Signal(SIGINT);
  EXPECT_EQ(monitor->Wait(10000), kInterrupted);
  std::istringstream lines(monitor->Out());
  std::string line;
  std::vector<std::string> events;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.rfind("{\"version\":1,\"time\":\"", 0), 0u) << line;
    // Each line must be a complete object, so that a reader can parse the stream line by line.
    EXPECT_EQ(line.back(), '}') << line;
    size_t at = line.find("\"event\":\"");
    ASSERT_NE(at, std::string::npos) << line;
    // The key with its quotes and colon is 9 characters long, so the value begins at at + 9 and
    // runs to the next quote.
    events.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
  }
  // Only the presence of each event is checked, not its order or how often it comes.
  for (const char* event : {"monitoring", "pulled out", "port removed",
                            "inserted", "port added", "reopened", "ended"})
    EXPECT_NE(std::find(events.begin(), events.end(), event), events.end())
        << event << " in\n"
        << monitor->Out();
  EXPECT_TRUE(Contains(monitor->Out(), "{\"version\":1,\"time\":") &&
              Contains(monitor->Out(), ",\"event\":\"port added\",\"port\":" +
                                           port + ",\"path\":\"/dev/pts/"))
      << monitor->Out();
}

TEST_F(CliUnitTest, WaitsForAServerThatComesLater) {
  ModemWorld world;
  // The simulator alone provides devices but no server, so the program below has nothing to
  // connect to yet.
  ASSERT_TRUE(world.StartSimulator());
  auto list = world.StartCli({"--wait", "20000", "list"}, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // After 1.5 seconds without a server the program must still be waiting; an early exit would mean
  // that --wait was ignored.
  EXPECT_TRUE(list->Running());
  ASSERT_TRUE(world.StartDaemon());
  EXPECT_EQ(list->Wait(25000), kOk) << list->Err();
}

TEST_F(CliUnitTest, HelpAndCommandLineErrors) {
  // No server runs here, so an exit code of 0 or 64 instead of 3 also shows that help and wrong
  // lines are handled before connecting. The limits are tested one step outside: 1024 characters
  // where 1023 fit, and 2147483648 just above the largest 32-bit number.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* text;  // in stdout or stderr
  } cases[] = {
      {{"--help"}, kOk, "Exit status:\n   0  success"},
      {{"help"}, kOk, "Commands:"},
      {{"help", "send"}, kOk, "Usage: qernsmgr send"},
      {{"list", "--help"}, kOk, "Usage: qernsmgr list"},
      {{"state", "--help"}, kOk, "Usage: qernsmgr state"},
      {{"monitor", "--help"}, kOk, "Usage: qernsmgr monitor"},
      {{"term", "--help"}, kOk, "  64  wrong command line"},
      {{}, kUsage, "no command given"},
      {{"-h"}, kOk, "Usage: qernsmgr [options] COMMAND"},
      {{"probe", "-h"}, kOk, "Usage: qernsmgr probe"},
      {{"--version"}, kOk, "qernsmgr " QERN_VERSION_TEXT "\n"},
      {{"list", "--version"}, kOk, "qernsmgr " QERN_VERSION_TEXT "\n"},
      {{"probe", "2"}, kUsage, "probe takes no arguments"},
      {{"term", "--json", "2"}, kUsage, "term has no --json"},
      {{"send", "--timestamps", "2", "AT"}, kUsage, "options of term"},
      {{"term", "--capture"}, kUsage, "--capture needs a value"},
      {{"frobnicate"}, kUsage, "unknown command frobnicate"},
      {{"help", "frobnicate"}, kUsage, "unknown command frobnicate"},
      {{"state"}, kUsage, "state takes one PORT"},
      {{"state", "-1"}, kUsage, "not a port number: -1"},
      {{"state", "2147483648"}, kUsage, "not a port number"},
      {{"send", "2"}, kUsage, "send takes PORT COMMAND..."},
      {{"send", "2", std::string(1024, 'A')}, kUsage, "1 to 1023 characters"},
      {{"list", "extra"}, kUsage, "list takes no arguments"},
      {{"--timeout", "soon", "list"}, kUsage, "--timeout takes milliseconds"},
      {{"--log-dir"}, kUsage, "--log-dir needs a value"},
      {{"--colour", "list"}, kUsage, "unknown option --colour"},
      {{"--log-dir", "/nonexistent/dir", "list"}, kUsage, "does not exist"},
  };
  for (const Case& c : cases) {
    RunResult result = Cli(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode)
        << (c.args.empty() ? "" : c.args[0]) << result.err;
    // Help goes to standard output and errors to standard error; joining them lets one column
    // serve both kinds of row.
    EXPECT_TRUE(Contains(result.out + result.err, c.text))
        << c.text << " in\n"
        << result.out << result.err;
    // A wrong line gets the error and a pointer to the help, not the help.
    if (c.exitCode == kUsage) {
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(Contains(result.err, "--help\n")) << result.err;
      // Two newlines at most: the error and the pointer to the help.
      EXPECT_LE(CountLines(result.err, "\n"), 2) << result.err;
    }
  }
  // The help of a command names its own usage; an error points to it.
  RunResult wrong = Cli({"send", "2"});
  // Compared in full, since the pointer must name the help of send and not the general one.
  EXPECT_EQ(wrong.err,
            "qernsmgr: send takes PORT COMMAND...\nsee qernsmgr send --help\n");
}

}  // namespace
}  // namespace tooltest
