// Shell-style patterns, as the settings use them for tty paths and device
// names: '*' any text (also '/'), '?' any one character, "[a-z]" and
// "[!0-9]" (or "[^0-9]") sets with ranges and "[:digit:]"-style classes,
// '\' takes the next character as it is.
#pragma once

#include <string>

namespace commmgr {

bool GlobMatch(const std::string& pattern, const std::string& text);

}  // namespace commmgr
