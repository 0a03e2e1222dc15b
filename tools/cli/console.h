// What the tool needs from the operating system: its default log directory,
// local time, reading standard input with a time limit, signals.
#pragma once

#include <ctime>
#include <string>

namespace qerncli {

// The per-user log directory: $XDG_STATE_HOME/qernsmgr, else
// ~/.local/state/qernsmgr (Windows: the user's temporary directory),
// created when missing and checked to be the user's own. "" with a reason
// on failure.
std::string DefaultLogDir(std::string* error);

// True when `path` names an existing directory.
bool IsDirectory(const std::string& path);

// Local calendar time of `seconds` (thread-safe).
std::tm LocalTime(std::time_t seconds);

// Reads what standard input has, waiting at most `timeoutMs`: the number of
// bytes read, 0 when nothing came in time, -1 at end of input or on error.
int ReadStdin(char* buffer, int size, int timeoutMs);

// True when standard output is a pipe whose reader has gone.
bool OutputClosed();

// True when standard input is a terminal.
bool StdinIsTerminal();

// Switches a terminal on standard input to raw input (every byte as it is
// typed, no echo, no signals from keys) until the object ends.
class RawInput {
 public:
  RawInput();
  ~RawInput();
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;
  bool Active() const { return m_bActive; }

 private:
  bool m_bActive = false;
  unsigned char m_saved[256];  // the platform's saved terminal settings
};

// Writing to a closed pipe must end the write with an error, not the
// process (no-op where there is no such signal).
void IgnoreBrokenPipe();

}  // namespace qerncli
