/*
 * Runs a program to its end under a time limit, with NUL as its input and its output captured in
 * two files. The arguments are joined into one quoted command line, because CreateProcessA takes a
 * single string that the child's runtime splits again. The files are read back after a time-out
 * too, so a run that was cut short still gives what it had written.
 */
#include <windows.h>

#include "spawn.h"
#include "test_util.h"

namespace tooltest {
namespace {

// The file's text with CR LF line ends (those of a Windows console
// program's text-mode output) read as LF.
std::string ReadAll(const std::string& path) {
  const std::string text = qern_test::ReadFile(path);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
      out += text[i];
  return out;
}

// One argument quoted for the C runtime's command-line parser.
std::string Quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
    return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows, so a run of them is held back until the next
    // character is known. Before a quote, n of them become 2n + 1: a\"b is written as a\\\"b.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote comes next, so a trailing run is doubled to keep it from escaping that
  // quote.
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

HANDLE Inheritable(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES security = {sizeof(security), nullptr, TRUE};
  return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                     write ? CREATE_ALWAYS : OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

SpawnResult Spawn(const std::vector<std::string>& argv, const std::string& dir,
                  const std::string& name, int timeoutMs) {
  SpawnResult result;
  const std::string out = dir + "\\" + name + ".out";
  const std::string err = dir + "\\" + name + ".err";
  std::string line;
  for (const std::string& arg : argv)
    line += (line.empty() ? "" : " ") + Quoted(arg);
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = Inheritable("NUL", false);
  startup.hStdOutput = Inheritable(out, true);
  startup.hStdError = Inheritable(err, true);
  PROCESS_INFORMATION process = {};
  BOOL started = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0,
                                nullptr, nullptr, &startup, &process);
  // The child holds its own inherited copies, so these are closed whether or not it started.
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!started) return result;
  DWORD exitCode = 0;
  if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutMs)) ==
          WAIT_OBJECT_0 &&
      GetExitCodeProcess(process.hProcess, &exitCode)) {
    result.exitCode = static_cast<int>(exitCode);
  } else {
    TerminateProcess(process.hProcess, 1);  // a child program, not a thread
    WaitForSingleObject(process.hProcess, 5000);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  result.out = ReadAll(out);
  result.err = ReadAll(err);
  return result;
}

}  // namespace tooltest
