// Runs the project's programs as child processes for the tests of the
// tools: the CLI, the simulator, the daemon and the example. Output goes to
// files in a private directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

namespace tooltest {

struct RunResult {
  int exitCode = -1;  // -1: did not end in time (it was killed)
  std::string out;
  std::string err;
  int64_t elapsedMs = 0;
};

class Process {
 public:
  // `outDir`/`name`.out and .err receive the program's output.
  Process(std::vector<std::string> argv, const std::string& outDir,
          const std::string& name);
  ~Process();  // a program still running is killed
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Start(bool pipeStdin = false);
  void Write(const std::string& text);  // to the stdin pipe
  void CloseStdin();
  void Signal(int sig);
  // The exit code (128 + signal for a signal), -1 when it is still running
  // after `timeoutMs` (it is then killed).
  int Wait(int timeoutMs);
  bool Running();
  std::string Out() const;
  std::string Err() const;
  pid_t pid() const { return m_pid; }

 private:
  std::vector<std::string> m_argv;
  std::string m_outPath;
  std::string m_errPath;
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_status = -1;
};

// Runs a program to its end, feeding it `input` on stdin.
RunResult Run(const std::vector<std::string>& argv, const std::string& dir,
              const std::string& input = "", int timeoutMs = 30000);

// A private world: the modem simulator, the daemon watching its links, a
// runtime directory (set for this process, so children inherit it) and a
// log directory for the CLI.
class ModemWorld {
 public:
  explicit ModemWorld(std::vector<std::string> simOptions = {});
  ~ModemWorld();

  // Starts the simulator and the daemon and waits until the CLI lists
  // `ports` ports.
  bool Start(size_t ports = 4);
  bool StartSimulator();
  bool StartDaemon();
  void StopDaemon();

  // qernsmgr with --log-dir and the arguments.
  RunResult Cli(const std::vector<std::string>& args,
                const std::string& input = "", int timeoutMs = 30000);
  // A CLI in the background (e.g. a terminal that holds a port).
  std::unique_ptr<Process> StartCli(const std::vector<std::string>& args,
                                    bool pipeStdin);

  // The port number the daemon gave to interface `iface` of `serial`
  // (found through the link's target in the CLI's list); -1 when absent.
  int32_t PortOf(const std::string& serial, int iface);
  std::string LinkPath(const std::string& serial, int iface) const;
  // One command line to the simulator's control FIFO.
  void Control(const std::string& line);

  const std::string& Dir() const { return m_dir.Path(); }
  const std::string& LogDir() const { return m_logDir; }
  const std::string& LinkDir() const { return m_linkDir; }
  Process* Simulator() { return m_sim.get(); }
  Process* Daemon() { return m_daemon.get(); }

 private:
  qern_test::TempDir m_dir;
  qern_test::RuntimeDir m_runtime;
  std::vector<std::string> m_simOptions;
  std::string m_logDir;
  std::string m_linkDir;
  std::string m_control;
  std::unique_ptr<Process> m_sim;
  std::unique_ptr<Process> m_daemon;
  int m_cliRuns = 0;
};

bool Contains(const std::string& text, const std::string& part);
using qern_test::NowMs;

}  // namespace tooltest
