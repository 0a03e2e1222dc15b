// A program run on a pseudo-terminal, as a user at a terminal runs it:
// the test types into the master side and reads what the program shows.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tooltest {

class PtyProcess {
 public:
  explicit PtyProcess(std::vector<std::string> argv);
  ~PtyProcess();  // a program still running is killed
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  bool Start();
  void Type(const std::string& keys);
  // Everything shown so far (output and errors: both go to the terminal).
  const std::string& Screen();
  // Waits up to timeoutMs until the screen holds `text`.
  bool WaitFor(const std::string& text, int timeoutMs = 10000);
  // The exit code, -1 when it still runs after timeoutMs (then killed).
  int Wait(int timeoutMs);

 private:
  void Drain(int waitMs);
  std::vector<std::string> m_argv;
  pid_t m_pid = -1;
  int m_master = -1;
  int m_status = -1;
  std::string m_screen;
};

}  // namespace tooltest
