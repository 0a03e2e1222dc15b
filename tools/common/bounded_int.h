// The one integer parser of the command lines (qernsmgr, the modem
// simulator and the daemon's options and config file).
#pragma once

#include <cstdint>
#include <string>

namespace qerncmdline {

// Reads all of `text` as an integer in `base` (strtoll's rules: leading
// white space and a sign are allowed, nothing may follow) and stores it in
// `out` when it lies in low..high. Empty text, trailing characters, an
// overflow or a value outside the bounds return false and leave `out`.
bool ParseBoundedInt(const std::string& text, int32_t low, int32_t high,
                     int32_t* out, int base = 10);

}  // namespace qerncmdline
