// Command line of the modem simulator.
#pragma once

#include <string>

namespace modemsim {

struct SimOptions {
  std::string linkDir;
  int devices = 1;
  int serialBase = 1;
  int unsolicitedSeconds = 0;  // 0: no unsolicited results
  std::string controlFifo;     // "": no control FIFO
  bool simLocked = false;
  std::string pin = "1234";
  bool help = false;
  bool version = false;
};

// Parses argv; false with a message in `error` when the line is wrong.
bool ParseSimOptions(int argc, char** argv, SimOptions* options,
                     std::string* error);

const char* SimUsage();

}  // namespace modemsim
