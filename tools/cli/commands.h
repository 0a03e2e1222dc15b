// The subcommands of qernsmgr. Each returns the tool's exit code.
#pragma once

#include <csignal>
#include <cstdint>

#include "cli_options.h"
#include "session.h"

namespace qerncli {

// The signal (SIGINT/SIGTERM) that asked the tool to end, 0 while none did;
// the commands end cleanly when they see it.
extern volatile std::sig_atomic_t g_stopRequested;

struct Context {
  Session& session;
  const CliOptions& options;
  PortList list;           // the list found when the server was probed
  bool listKnown = false;  // false when the server could not list its ports
};

int RunList(Context& context);
int RunState(Context& context, int32_t port);
int RunSend(Context& context, int32_t port);
int RunProbe(Context& context);
int RunMonitor(Context& context, const std::vector<int32_t>& ports);
int RunTerm(Context& context, int32_t port);

// The longest command `send` and `term` can write (with its carriage
// return, one write of the library: 1024 bytes).
constexpr size_t kMaxCommandLength = 1023;

}  // namespace qerncli
