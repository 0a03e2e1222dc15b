// The command line of qernsmgr and its help texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qerncli {

struct CliOptions {
  std::string command;            // list, state, send, monitor, term, help
  std::vector<std::string> args;  // the command's own arguments
  std::string logDir;             // "": the per-user default
  int timeoutMs = 5000;           // send: per command; term: after input ends
  int waitMs = 0;                 // how long to wait for a missing server
  bool help = false;
};

// False with a message when the line is wrong. Options may stand before or
// after the command; "--" ends them.
bool ParseCli(int argc, char** argv, CliOptions* options, std::string* error);

const char* MainHelp();
// The help of one command; null for an unknown command.
const char* CommandHelp(const std::string& command);

// A port number: decimal, 0 to 2147483647.
bool ParsePort(const std::string& text, int32_t* port);

}  // namespace qerncli
