// Texts for the library's result codes, the tool's exit codes, and the
// recognition of an AT command's final result line.
#pragma once

#include <cstdint>
#include <string>

namespace qerncli {

// Exit codes of qernsmgr (also listed by --help).
enum ExitCode : int {
  kExitOk = 0,
  kExitDeviceError = 1,  // the device answered with an error result
  kExitTimeout = 2,      // no final result / no answer in time
  kExitNoServer = 3,     // the comm-manager is not reachable
  kExitUnknownPort = 4,  // the server knows no such port
  kExitPortBusy = 5,     // open by another client, or refused
  kExitFailure = 6,      // any other failure
  kExitUsage = 64,       // wrong command line
};

// "QERNMGR_ERR_TIMEOUT (20005): no fitting answer arrived in time" etc.;
// every code the library returns has a text, others are named as unknown.
std::string ResultText(int32_t code);

enum class FinalResult {
  kNone,     // not a final result line
  kSuccess,  // OK, CONNECT...
  kError,    // ERROR, +CME ERROR: ..., +CMS ERROR: ..., NO CARRIER, ...
};

// Classifies one line of device output (without its line end).
FinalResult ClassifyLine(const std::string& line);

}  // namespace qerncli
