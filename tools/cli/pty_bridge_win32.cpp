// Windows has no pseudo-terminals that programs open as COM ports: the
// bridge is a Linux command.
#include "command_support.h"
#include "pty_bridge.h"
#include "results.h"

namespace qerncli {

int RunPty(Session&, const CliOptions&) {
  Error("pty is not available on Windows (it serves a Linux pseudo-terminal)");
  return kExitFailure;
}

}  // namespace qerncli
