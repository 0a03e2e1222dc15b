// qernsmgr pty: a daemon-owned port served on a pseudo-terminal, for
// programs that open a tty themselves.
#pragma once

#include <cstdint>
#include <string>

#include "cli_options.h"
#include "session.h"

namespace qerncli {

// Runs the bridge until Ctrl-C/SIGTERM (or, without --wait, until the
// device goes); the tool's exit code. `session` is started, not probed.
int RunPty(Session& session, const CliOptions& options);

// The port that `spec` names in `list`: a port number, or DEVICE:INTERFACE
// where DEVICE is the device's name or its last word (the serial) and
// INTERFACE the interface number ("SIM0001:02", "SIM0001:2"). -1 when the
// list has no such port; -2 when `spec` is neither form.
int32_t ResolvePortSpec(const std::string& spec, const PortList& list);

}  // namespace qerncli
