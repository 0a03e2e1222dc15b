// The command line of qernsmgr and its help texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qerncli {

struct CliOptions {
  std::string command;            // list, state, send, probe, monitor, term
  std::vector<std::string> args;  // the command's own arguments
  std::string logDir;             // "": the per-user default
  int timeoutMs = -1;             // -1: the command's default (TimeoutMs)
  int waitMs = 0;                 // how long to wait for a missing server
  bool json = false;              // list, state, send, probe, monitor
  bool timestamps = false;        // term: stamp each line of the device
  std::string captureFile;        // term: append the device's bytes here
  std::string linkPath;           // pty: the symbolic link to keep ("": none)
  int ptyMode = -1;               // pty: permission bits (-1: as made)
  std::string ptyGroup;           // pty: group name or number ("": as made)
  bool waitForDevice = false;     // pty: --wait (after the command word)
  bool help = false;
  bool version = false;

  // --timeout, or the command's default (probe 1000 ms, others 5000 ms).
  int TimeoutMs() const;
};

// False with a message when the line is wrong. Options may stand before or
// after the command; "--" ends them.
bool ParseCli(int argc, char** argv, CliOptions* options, std::string* error);

std::string MainHelp();
// The help of one command; "" for an unknown command.
std::string CommandHelp(const std::string& command);
bool IsCommand(const std::string& command);

// A port number: decimal, 0 to 2147483647.
bool ParsePort(const std::string& text, int32_t* port);

}  // namespace qerncli
