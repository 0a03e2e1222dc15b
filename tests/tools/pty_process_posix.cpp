/*
 * Runs a program on a forkpty terminal and gathers what it shows in m_screen. Screen, WaitFor and
 * Wait read the master side through Drain, so output is collected only during such calls. Start
 * must come first, and m_status stays negative until Wait has reaped the child.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pty_process.h"
#include "tool_harness.h"

namespace tooltest {

PtyProcess::PtyProcess(std::vector<std::string> argv)
    : m_argv(std::move(argv)) {}

PtyProcess::~PtyProcess() {
  if (m_pid > 0 && m_status < 0) {
    kill(m_pid, SIGKILL);
    Wait(5000);
  }
  if (m_master >= 0) close(m_master);
}

bool PtyProcess::Start() {
  m_pid = forkpty(&m_master, nullptr, nullptr, nullptr);
  if (m_pid < 0) return false;
  if (m_pid == 0) {
    std::vector<char*> args;
    for (std::string& arg : m_argv) args.push_back(&arg[0]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    // A failed exec shows up as exit code 127 from Wait; Start has returned true by then.
    _exit(127);
  }
  fcntl(m_master, F_SETFD, FD_CLOEXEC);
  return true;
}

void PtyProcess::Type(const std::string& keys) {
  (void)!write(m_master, keys.data(), keys.size());
}

void PtyProcess::Drain(int waitMs) {
  struct pollfd output = {m_master, POLLIN, 0};
  while (poll(&output, 1, waitMs) == 1 && (output.revents & POLLIN)) {
    char buffer[4096];
    ssize_t n = read(m_master, buffer, sizeof(buffer));
    if (n <= 0) return;
    m_screen.append(buffer, static_cast<size_t>(n));
    // Just the first poll may wait; later rounds take what is already there.
    waitMs = 0;
  }
}

const std::string& PtyProcess::Screen() {
  Drain(0);
  return m_screen;
}

bool PtyProcess::WaitFor(const std::string& text, int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  while (!Contains(Screen(), text)) {
    if (NowMs() >= end) return false;
    Drain(20);
  }
  return true;
}

int PtyProcess::Wait(int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  while (m_status < 0) {
    Drain(5);  // the program must not block on a full terminal
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_status =
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (NowMs() >= end) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      // This call returns -1, but a later one returns the stored 137.
      m_status = 128 + SIGKILL;
      return -1;
    }
  }
  // Picks up output written between the last drain and the exit.
  Drain(0);
  return m_status;
}

}  // namespace tooltest
