// The settings of qernsmgr-commmgr: one table behind the command line, the
// config file and --help, so the three cannot disagree.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace commmgr {

struct Options {
  std::string configPath;  // the file read (empty: none)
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
  size_t clientQueueLimit = 8 << 20;  // bytes waiting for one client
  // fnmatch patterns on the tty path or the device name: ports never
  // served, and ports served although ModemManager's udev tags say
  // "ignore".
  std::vector<std::string> ignorePatterns;
  std::vector<std::string> claimPatterns;
  // Backpressure: above the high-water mark of bytes waiting for a client
  // its ports and requests are not read, below the low-water mark again.
  // About 3 ms of a full-speed stream: a client's ordinary scheduling
  // hiccup does not pause its ports.
  size_t clientHighWater = 2 << 20;
  size_t clientLowWater = 512 * 1024;
  // A client that takes nothing of what waits for it this long is cut.
  int clientIdleTimeoutMs = 30000;
  // Lines a client can repeat at will (connects, refused requests, ...):
  // five per source and kind in this window, the rest counted.
  int logRepeatWindowMs = 10000;
  // Threads reading the ttys (each tty on one); 0: one per CPU, at most 32.
  int ioLoops = 0;
  // Most connections of one client process and of one user; the table
  // holds 256 for everyone.
  int clientsPerProcess = 32;
  int clientsPerUser = 64;
  bool verbose = false;
  bool checkConfig = false;  // --check-config: report and exit
};

enum class ParseResult { kRun, kHelp, kVersion, kError };

enum class SettingKind {
  kFlag,   // --name; in the file a boolean
  kValue,  // --name VALUE; in the file a string or an integer
  kList,   // --name VALUE, repeatable; in the file an array of strings
};

// One setting: the long option --name and, when `inConfigFile`, the key
// `name` of the config file.
struct Setting {
  const char* name;
  char letter;  // short option, 0 for none
  SettingKind kind;
  const char* argument;  // "DIR" in --help (null for a flag)
  const char* help;      // lines separated by '\n'
  bool inConfigFile;
  // Applies one value given as text (a flag's is "true" or "false").
  // False with `error` set when the value is not acceptable.
  bool (*apply)(const std::string& value, Options* options, std::string* error);
  // Lists only: forgets the values so far (the command line's list
  // replaces the file's).
  void (*reset)(Options* options);
  // Given on the command line, ends parsing with this result.
  ParseResult stop;
  int integerBase;  // how an integer from the file is read: 10 or 8
};

// Every setting, in the order --help shows them.
const std::vector<Setting>& Settings();
const Setting* FindSetting(const std::string& name);

// "<prefix>settle-ms: takes 0..60000 (got 'abc')"
std::string SettingError(const std::string& prefix, const Setting& setting,
                         const std::string& value, const std::string& why);

// The settings of a command line in the order given, not applied yet.
struct CommandLine {
  ParseResult result = ParseResult::kRun;
  std::vector<std::pair<const Setting*, std::string>> values;
  bool configGiven = false;
  std::string configPath;
};

// Applies the command line's values in order; a list given there replaces
// the file's list.
bool ApplyCommandLine(const CommandLine& line, Options* options,
                      std::string* error);

// How the OS layer reads the config file.
struct ConfigFileLoader {
  bool (*exists)(const std::string& path);
  // Reads a file the daemon may trust and applies it (LoadConfigFile).
  bool (*load)(const std::string& path, Options* options, std::string* error);
};

// The config file (--config PATH, else /etc/qernsmgr/commmgr.conf when it
// exists) first, then the command line, whose values override it. On
// kError `error` says why.
ParseResult CombineSettings(const CommandLine& line, Options* options,
                            std::string* error,
                            const ConfigFileLoader& loadConfigFile);

// Reads the command line (getopt_long rules) and then CombineSettings
// with the platform's file access. Defined by the OS layer.
ParseResult ParseOptions(int argc, char** argv, Options* options,
                         std::string* error);

// What a changed config file does to a running daemon: `running` takes
// the settings that can change at run time from `fresh`; the names of the
// others that differ are returned (they need a restart).
std::vector<std::string> ApplyAtRunTime(const Options& fresh, Options* running);

// The --help text, made from the table.
std::string UsageText();
// "qernsmgr-commmgr 1.2.3"
std::string VersionText();

// The runtime directory in force: the option, else $QERNSMGR_RUNTIME_DIR
// when set and not empty, else /run/qernsmgr.
std::string ResolveRuntimeDir(const Options& options);

// A speed the serial ports can be set to.
bool IsSupportedBaud(int baud);

// The baud rate for a tty of a device.
int BaudFor(const Options& options, const std::string& path,
            const std::string& deviceName);

// True when one of the glob patterns matches the tty path or the device
// name.
bool MatchesAny(const std::vector<std::string>& patterns,
                const std::string& path, const std::string& deviceName);

}  // namespace commmgr
