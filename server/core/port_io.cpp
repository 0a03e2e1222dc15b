/*
 * Puts failed opens and the programs holding a port into words for answers, from plain values and
 * without asking the system.
 */
#include "port_io.h"

#include "holder_finder.h"

namespace commmgr {

std::string PortOpenFailureText(const std::string& path, int32_t baud,
                                const PortOpenFailure& failure) {
  const std::string& system = failure.systemText;
  // There is no default label, so compilers can warn when a new error has no text.
  switch (failure.error) {
    case PortOpenError::kNone:
      break;
    case PortOpenError::kHeld:
      return path + " is held by another program";
    case PortOpenError::kCannotOpen:
      return "cannot open " + path + ": " + system;
    case PortOpenError::kCannotLock:
      return "cannot lock " + path + ": " + system;
    case PortOpenError::kNotATty:
      return path + " is not a tty: " + system;
    case PortOpenError::kUnsupportedBaud:
      return "unsupported baud rate " + std::to_string(baud);
    case PortOpenError::kCannotConfigure:
      return "cannot set raw mode on " + path + ": " + system;
    case PortOpenError::kUnreachable:
      return "cannot reach " + path + ": " + system;
  }
  // Reached for kNone, so even a failure without a reason gives a usable text.
  return "cannot open " + path;
}

// Names only the first holder: pids 41 (cat) and 57 give "pid 41 cat, ...".
std::string DescribeHolders(const std::vector<PortHolder>& holders) {
  if (holders.empty()) return "";
  std::string text = "pid " + std::to_string(holders[0].pid);
  if (!holders[0].comm.empty()) text += " " + holders[0].comm;
  if (holders.size() > 1) text += ", ...";
  return text;
}

}  // namespace commmgr
