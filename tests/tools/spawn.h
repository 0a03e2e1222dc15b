// Runs a program to its end with its output in files, on either platform.
#pragma once

#include <string>
#include <vector>

namespace tooltest {

struct SpawnResult {
  int exitCode = -1;  // -1: it could not be started or did not end in time
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments; stdin is empty. Output goes through
// `dir`/`name`.out and .err.
SpawnResult Spawn(const std::vector<std::string>& argv, const std::string& dir,
                  const std::string& name, int timeoutMs);

}  // namespace tooltest
