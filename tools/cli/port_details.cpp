/*
 * Reads the details packed into a fixed-size character field: a main text, then "key=value"
 * strings, each ended by a NUL, up to an empty one. SplitDetails does the unpacking, and the two
 * parsers pick their keys from its result. Malformed values leave the defaults in place instead of
 * raising an error.
 */
#include "port_details.h"

#include <cstring>

namespace qerncli {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Callers pass 9 digits at most, so the value (up to 999999999) fits int32_t and std::stol cannot
// throw.
bool IsDecimal(const std::string& text, size_t maxDigits) {
  return !text.empty() && text.size() <= maxDigits &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

bool IsInterfaceNumber(const std::string& text) {
  return text.size() == 2 && IsHex(text[0]) && IsHex(text[1]);
}

// "-ifNN" followed by the end or a non-hex character.
std::string InterfaceFromPath(const std::string& path) {
  // Searches from the end, so the last match wins: "x-if02-port0" gives "02", while "x-if021" is
  // refused. At position 0 the search must stop, because at - 1 would wrap around and start again
  // from the end.
  for (size_t at = path.rfind("-if"); at != std::string::npos;
       at = at == 0 ? std::string::npos : path.rfind("-if", at - 1)) {
    std::string digits = path.substr(at + 3, 2);
    size_t after = at + 5;
    if (IsInterfaceNumber(digits) &&
        (after >= path.size() || !IsHex(path[after])))
      return digits;
  }
  return "";
}

}  // namespace

std::string DetailText::Get(const std::string& key) const {
  for (const auto& detail : details)
    if (detail.first == key) return detail.second;
  return "";
}

DetailText SplitDetails(const char* field, size_t size) {
  DetailText out;
  // Bounded, as the field may be full and have no NUL; the loop below is then skipped.
  size_t length = strnlen(field, size);
  out.text.assign(field, length);
  size_t at = length + 1;
  while (at < size) {
    size_t part = strnlen(field + at, size - at);
    if (part == 0 || at + part >= size) break;  // the end, or cut off
    std::string detail(field + at, part);
    size_t equals = detail.find('=');
    // Entries without "=" or with an empty key are dropped; a value may itself contain "=".
    if (equals != std::string::npos && equals > 0)
      out.details.emplace_back(detail.substr(0, equals),
                               detail.substr(equals + 1));
    at += part + 1;
  }
  return out;
}

PortDetails ParsePortDetails(const char* field, size_t size) {
  DetailText text = SplitDetails(field, size);
  PortDetails out;
  out.path = text.text;
  std::string iface = text.Get("if");
  out.interfaceNumber =
      IsInterfaceNumber(iface) ? iface : InterfaceFromPath(out.path);
  std::string holder = text.Get("holder");
  size_t space = holder.find(' ');
  // "812 minicom" gives pid 812 and the name "minicom"; without a space the whole text is the pid.
  std::string pid = holder.substr(0, space);
  if (IsDecimal(pid, 9) && std::stol(pid) > 0) {
    out.holderPid = static_cast<int32_t>(std::stol(pid));
    if (space != std::string::npos) out.holderName = holder.substr(space + 1);
  }
  return out;
}

ListCut ParseListCut(const DetailText& entry) {
  ListCut out;
  std::string cut = entry.Get("cut");
  size_t comma = cut.find(',');
  // Also covers a missing key, since Get then returns "". "cut=2,5" gives 2 devices and 5 ports.
  if (comma == std::string::npos) return out;
  std::string devices = cut.substr(0, comma), ports = cut.substr(comma + 1);
  if (!IsDecimal(devices, 9) || !IsDecimal(ports, 9)) return out;
  out.cut = true;
  out.devices = static_cast<int32_t>(std::stol(devices));
  out.ports = static_cast<int32_t>(std::stol(ports));
  return out;
}

}  // namespace qerncli
