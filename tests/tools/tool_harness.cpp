/*
 * Starts programs as child processes whose output goes to files, and builds on that a world of
 * simulator, daemon and CLI runs. Running() is where a child is reaped and its status stored;
 * waiting, signalling and destruction go by that status, so a reaped pid is not signalled. A world
 * comes up in order: the simulator until it reports ready, the daemon on the simulator's link
 * directory, then repeated CLI lists until the expected ports show. It goes down the other way
 * round, daemon first.
 */
#include "tool_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tooltest {
namespace {

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

Process::Process(std::vector<std::string> argv, const std::string& outDir,
                 const std::string& name)
    : m_argv(std::move(argv)),
      m_outPath(outDir + "/" + name + ".out"),
      m_errPath(outDir + "/" + name + ".err") {}

Process::~Process() {
  // Running() reaps a child that has already ended, whose pid the system could otherwise have
  // given to another process by the time of a later kill.
  if (m_pid > 0 && Running()) {
    kill(m_pid, SIGKILL);
    Wait(5000);
  }
  if (m_stdin >= 0) close(m_stdin);
}

bool Process::Start(bool pipeStdin) {
  int input[2] = {-1, -1};
  // With O_CLOEXEC the program keeps only the copy that dup2 puts on descriptor 0. If it inherited
  // the write end as well, closing stdin in the parent would never give it end of input.
  if (pipeStdin && pipe2(input, O_CLOEXEC) != 0) return false;
  m_pid = fork();
  if (m_pid < 0) return false;
  if (m_pid == 0) {
    int in = pipeStdin ? input[0] : open("/dev/null", O_RDONLY);
    int out = open(m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and stdio buffers copied from the parent. 126 says that a
    // stream could not be opened, 127 below that execv failed.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (std::string& arg : m_argv) args.push_back(&arg[0]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pipeStdin) {
    close(input[0]);
    m_stdin = input[1];
  }
  return true;
}

void Process::Write(const std::string& text) {
  if (m_stdin >= 0) (void)!write(m_stdin, text.data(), text.size());
}

void Process::CloseStdin() {
  if (m_stdin >= 0) close(m_stdin);
  m_stdin = -1;
}

void Process::Signal(int sig) {
  if (m_pid > 0 && m_status < 0) kill(m_pid, sig);
}

bool Process::Running() {
  // A stored status is final: another waitpid on a reaped pid would fail and read as still
  // running. Exit code 3 is stored as 3, death by SIGKILL (9) as 137.
  if (m_pid <= 0 || m_status >= 0) return false;
  int status = 0;
  if (waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
  m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

int Process::Wait(int timeoutMs) {
  int64_t end = NowMs() + timeoutMs;
  while (Running()) {
    if (NowMs() >= end) {
      // The killed child is still reaped here, which stores its status: this call returns -1, but
      // a later Wait returns the stored value.
      kill(m_pid, SIGKILL);
      while (Running()) SleepMs(5);
      return -1;
    }
    SleepMs(5);
  }
  return m_status;
}

std::string Process::Out() const { return qern_test::ReadFile(m_outPath); }
std::string Process::Err() const { return qern_test::ReadFile(m_errPath); }

RunResult Run(const std::vector<std::string>& argv, const std::string& dir,
              const std::string& input, int timeoutMs) {
  // Runs may start on several threads at once: each gets its own files.
  static std::atomic<int> runs{0};
  Process process(argv, dir, "run" + std::to_string(++runs));
  RunResult result;
  int64_t start = NowMs();
  if (!process.Start(true)) return result;
  process.Write(input);
  // Gives the program end of input; one that reads stdin to its end would otherwise run until the
  // time limit.
  process.CloseStdin();
  result.exitCode = process.Wait(timeoutMs);
  result.elapsedMs = NowMs() - start;
  result.out = process.Out();
  result.err = process.Err();
  return result;
}

ModemWorld::ModemWorld(std::vector<std::string> simOptions)
    : m_dir("tools"), m_simOptions(std::move(simOptions)) {
  m_logDir = m_dir.File("logs");
  m_linkDir = m_dir.File("links");
  m_control = m_dir.File("control");
  mkdir(m_logDir.c_str(), 0700);
}

ModemWorld::~ModemWorld() {
  StopDaemon();
  if (m_sim) {
    m_sim->Signal(SIGTERM);
    m_sim->Wait(5000);
  }
}

bool ModemWorld::StartSimulator() {
  std::vector<std::string> argv = {QERN_SIM_PATH, "--link-dir", m_linkDir,
                                   "--control", m_control};
  argv.insert(argv.end(), m_simOptions.begin(), m_simOptions.end());
  m_sim = std::make_unique<Process>(argv, Dir(), "sim");
  if (!m_sim->Start()) return false;
  // The wait also ends when the simulator exits, so a failed start need not use up the whole
  // limit; the final Running() tells the two cases apart.
  return qern_test::WaitUntil(
             [&] {
               return Contains(m_sim->Err(), "ready:") || !m_sim->Running();
             },
             10000) &&
         m_sim->Running();
}

bool ModemWorld::StartDaemon() {
  // Shared by all worlds and raised on each start, so a restarted daemon does not truncate the
  // output of the one before it.
  static int starts = 0;
  m_daemon = std::make_unique<Process>(
      std::vector<std::string>{QERN_COMMMGR_PATH, "--watch-dir", m_linkDir,
                               "--runtime-dir", m_runtime.Path(),
                               "--socket-group", "", "--settle-ms", "50"},
      Dir(), "daemon" + std::to_string(++starts));
  return m_daemon->Start();
}

void ModemWorld::StopDaemon() {
  if (!m_daemon) return;
  m_daemon->Signal(SIGTERM);
  m_daemon->Wait(10000);
}

bool ModemWorld::Start(size_t ports) {
  if (!StartSimulator() || !StartDaemon()) return false;
  return qern_test::WaitUntil(
      [&] {
        // Each check is a complete CLI run, and one that fails just counts as not ready yet. The
        // number of rows must match exactly: with 4 ports expected, 3 or 5 keep it waiting.
        RunResult list = Cli({"list"});
        size_t rows = 0;
        for (size_t at = 0;
             (at = list.out.find("/dev/pts/", at)) != std::string::npos; ++at)
          ++rows;
        return list.exitCode == 0 && rows == ports;
      },
      15000, 50);
}

RunResult ModemWorld::Cli(const std::vector<std::string>& args,
                          const std::string& input, int timeoutMs) {
  std::vector<std::string> argv = {QERN_CLI_PATH, "--log-dir", m_logDir};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, Dir(), input, timeoutMs);
}

std::unique_ptr<Process> ModemWorld::StartCli(
    const std::vector<std::string>& args, bool pipeStdin) {
  std::vector<std::string> argv = {QERN_CLI_PATH, "--log-dir", m_logDir};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = std::make_unique<Process>(argv, Dir(),
                                           "cli" + std::to_string(++m_cliRuns));
  if (!process->Start(pipeStdin)) return nullptr;
  return process;
}

std::string ModemWorld::LinkPath(const std::string& serial, int iface) const {
  char suffix[32];
  // Interface 2 of SIM0001 gives usb-Qern_Sim_Modem_SIM0001-if02-port0.
  snprintf(suffix, sizeof(suffix), "-if%02d-port0", iface);
  return m_linkDir + "/usb-Qern_Sim_Modem_" + serial + suffix;
}

int32_t ModemWorld::PortOf(const std::string& serial, int iface) {
  char target[PATH_MAX];
  ssize_t n =
      readlink(LinkPath(serial, iface).c_str(), target, sizeof(target) - 1);
  if (n <= 0) return -1;
  // readlink writes no terminator; the byte held back from its size leaves room for this one.
  target[n] = '\0';
  std::istringstream lines(Cli({"list"}).out);
  std::string line;
  while (std::getline(lines, line)) {
    // "<device>  <port>  <if>  <path>  <state>"
    std::istringstream words(line);
    std::vector<std::string> fields;
    std::string word;
    while (words >> word) fields.push_back(word);
    // The path is searched for, not taken from a fixed column, since a device name with spaces
    // shifts the fields. In "Sim Modem 7 2 /dev/pts/3 closed" it is field 4, so the port is field
    // 2, which is 7.
    for (size_t i = 2; i < fields.size(); ++i)
      if (fields[i] == target) return std::atoi(fields[i - 2].c_str());
  }
  return -1;
}

void ModemWorld::Control(const std::string& line) {
  // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of blocking the test;
  // the command is then dropped.
  int fd = open(m_control.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

}  // namespace tooltest
