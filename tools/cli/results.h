// Texts for the library's result codes and the tool's exit codes. (What
// ends an AT answer is the header's rule: qernsmgr::ClassifyFinalLine.)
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

}  // namespace qerncli
