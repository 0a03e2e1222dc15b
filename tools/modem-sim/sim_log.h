// The simulator's log: one line per event on standard error.
#pragma once

namespace modemsim {

void SimLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace modemsim
