// Command line of qernsmgr-commmgr.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace commmgr {

struct Options {
  std::string runtimeDir;  // "" : $QERNSMGR_RUNTIME_DIR or default
  std::vector<std::string> watchDirs;
  bool useUdev = false;  // also the default without --watch-dir
  int settleMs = 300;
  int baud = 115200;
  // fnmatch pattern on the tty path or the device name, and its baud rate.
  std::vector<std::pair<std::string, int>> deviceBaud;
  bool socketGroupGiven = false;
  std::string socketGroup;            // "" : none
  int socketMode = -1;                // -1 : 0660 with a group, else 0600
  size_t clientQueueLimit = 1 << 20;  // bytes waiting for one client
  // Backpressure: above the high-water mark of bytes waiting for a client
  // its ports and requests are not read, below the low-water mark again.
  size_t clientHighWater = 256 * 1024;
  size_t clientLowWater = 64 * 1024;
  // A client that takes nothing of what waits for it this long is cut.
  int clientIdleTimeoutMs = 30000;
  // Lines a client can repeat at will (connects, refused requests, ...):
  // five per source and kind in this window, the rest counted.
  int logRepeatWindowMs = 10000;
  bool verbose = false;
};

enum class ParseResult { kRun, kHelp, kError };

// Fills `options`; on kError `error` says why.
ParseResult ParseOptions(int argc, char** argv, Options* options,
                         std::string* error);

const char* UsageText();

// The runtime directory in force: the option, else $QERNSMGR_RUNTIME_DIR
// when set and not empty, else /run/qernsmgr.
std::string ResolveRuntimeDir(const Options& options);

// The baud rate for a tty of a device.
int BaudFor(const Options& options, const std::string& path,
            const std::string& deviceName);

}  // namespace commmgr
