/*
 * Finds the port that a command argument names by looking it up in a list the caller has already
 * fetched, with a plain port number tried before the DEVICE:INTERFACE form.
 */
#include "pty_bridge.h"

#include "bounded_int.h"

namespace qerncli {
namespace {

std::string LastWord(const std::string& text) {
  size_t space = text.find_last_of(' ');
  return space == std::string::npos ? text : text.substr(space + 1);
}

bool ParseInterface(const std::string& text, int32_t* number) {
  if (text.empty() || text.size() > 3 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return qerncmdline::ParseBoundedInt(text, 0, 255, number);
}

}  // namespace

int32_t ResolvePortSpec(const std::string& spec, const PortList& list) {
  int32_t port = -1;
  if (ParsePort(spec, &port)) return list.Find(port) ? port : -1;
  // Splitting at the last colon lets the device name itself contain colons.
  const size_t colon = spec.rfind(':');
  int32_t wanted = 0;
  if (colon == std::string::npos || colon == 0 ||
      !ParseInterface(spec.substr(colon + 1), &wanted))
    return -2;
  const std::string device = spec.substr(0, colon);
  for (const PortRow& row : list.ports) {
    int32_t number = 0;
    // Interfaces are compared as numbers, so "2" matches a row holding "02"; a row with an empty
    // interface never matches.
    if ((row.device == device || LastWord(row.device) == device) &&
        ParseInterface(row.interfaceNumber, &number) && number == wanted)
      return row.port;
  }
  return -1;
}

}  // namespace qerncli
