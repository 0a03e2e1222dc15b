/*
 * Runs a program to its end under a time limit, with /dev/null as its input and its two output
 * streams sent to files that are read back once it has ended. The parent polls the child instead
 * of blocking on it, so that it can kill one that overruns.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "spawn.h"
#include "test_util.h"

namespace tooltest {

SpawnResult Spawn(const std::vector<std::string>& argv, const std::string& dir,
                  const std::string& name, int timeoutMs) {
  SpawnResult result;
  const std::string out = dir + "/" + name + ".out";
  const std::string err = dir + "/" + name + ".err";
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // execv searches no PATH, so argv[0] must name the file itself; it returns only on failure,
    // which the parent then sees as exit code 127.
    execv(args[0], args.data());
    _exit(127);
  }
  auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = qern_test::ReadFile(out);
  result.err = qern_test::ReadFile(err);
  return result;
}

}  // namespace tooltest
