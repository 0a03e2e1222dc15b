/*
 * Accepts text as a number when strtoll consumes the whole string without a range error and the
 * result lies within the caller's bounds.
 */
#include "bounded_int.h"

#include <cerrno>
#include <cstdlib>

namespace qerncmdline {

bool ParseBoundedInt(const std::string& text, int32_t low, int32_t high,
                     int32_t* out, int base) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  if (value < low || value > high) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

}  // namespace qerncmdline
