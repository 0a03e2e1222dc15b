// What the commands share: messages, time stamps, opening, writing and
// closing a port with the tool's exit codes, and the end conditions
// (signals, a closed output).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "commands.h"

namespace qerncli {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPollMs = 100;

int MsLeft(Clock::time_point deadline);

// "2024-05-01 12:00:00.123" in local time.
std::string Stamp(std::chrono::system_clock::time_point when);
std::string Now();

// "qernsmgr: <text>" on standard error (standard output flushed first).
void Error(const std::string& text);

// "port 2 (/dev/ttyUSB2)" with the path when the list knows it.
std::string PortName(const Context& context, int32_t port);

// "open by a client of the server", "held by NAME (pid N)", ...
std::string UseExplanation(const PortRow& row);

// "device inserted" / "device pulled out".
const char* StateWord(int32_t state);

// Watches and opens `port`; an exit code, the reason printed.
int OpenPort(Context& context, int32_t port);
// Like OpenPort but silent: the library's result with its reason.
qernsmgr::Status OpenQuietly(Context& context, int32_t port);
void ClosePort(Context& context, int32_t port);

// One write of `bytes` to the port; an exit code, the reason printed.
int WriteToPort(int32_t port, const std::string& bytes);

// Drops the port's data that is queued or arrives until the device has
// been quiet for `quietMs` (at most `limitMs`); other events stay queued.
void DropPendingData(const std::vector<int32_t>& ports, int quietMs,
                     int limitMs);

// True once SIGINT/SIGTERM came; the exit code for it (130, 143).
bool StopRequested();
int StopExitCode();

// True when standard output can no longer be written (a closed pipe, a
// failed write): the program then ends without a word.
bool OutputGone();

}  // namespace qerncli
