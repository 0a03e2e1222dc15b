/*
 * Turns setting texts into an Options object and answers questions about the result. Each row of
 * kSettings pairs a name with an apply function that checks one text and stores it, and help,
 * lookup and the command line all work from these rows. CombineSettings sets the order: the config
 * file is loaded first, the command line is applied over it, and the udev default is settled last.
 * ApplyAtRunTime later carries part of a freshly read Options into the running one. Failures
 * travel up as false plus a reason, to which ApplyCommandLine adds the option's name and value.
 */
#include "options.h"

#include <cstdlib>
#include <map>
#include <sstream>

#include "bounded_int.h"
#include "config.h"
#include "glob.h"
#include "protocol/wire_words.h"

#ifndef QERN_VERSION
#error "QERN_VERSION (the project's version) must be defined by the build"
#endif

namespace commmgr {
namespace {

using qerncmdline::ParseBoundedInt;

// Only the exact words count: "True", "1" or an empty text is refused, and value then keeps what
// it had.
bool ParseFlag(const std::string& text, bool* value) {
  if (text != "true" && text != "false") return false;
  *value = text == "true";
  return true;
}

// Returns false so that a caller can set the reason and fail in one return statement.
bool Fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

// The range only keeps the number sane; the list in IsSupportedBaud decides. 115201 passes the
// first check and fails the second. baud is written on success alone.
bool ParseBaud(const std::string& text, int* baud) {
  int32_t value;
  if (!ParseBoundedInt(text, 1, 100000000, &value) ||
      !IsSupportedBaud(static_cast<int>(value)))
    return false;
  *baud = static_cast<int>(value);
  return true;
}

bool ApplyRuntimeDir(const std::string& value, Options* options,
                     std::string* error) {
  // An empty directory is refused because ResolveRuntimeDir reads an empty runtimeDir as not set.
  if (value.empty()) return Fail(error, "takes a directory");
  options->runtimeDir = value;
  return true;
}

bool ApplyWatchDir(const std::string& value, Options* options,
                   std::string* error) {
  if (value.empty()) return Fail(error, "takes a directory");
  // Adds to the list and never replaces it; dropping the config file's entries is left to
  // ResetWatchDirs.
  options->watchDirs.push_back(value);
  return true;
}

bool ApplyUdev(const std::string& value, Options* options, std::string* error) {
  if (!ParseFlag(value, &options->useUdev))
    return Fail(error, "takes true or false");
  return true;
}

bool ApplySettle(const std::string& value, Options* options,
                 std::string* error) {
  // Parsed into a local first, so a refused value leaves the option as it was. The other number
  // settings do the same.
  int32_t parsed;
  if (!ParseBoundedInt(value, 0, 60000, &parsed))
    return Fail(error, "takes 0..60000");
  options->settleMs = static_cast<int>(parsed);
  return true;
}

bool ApplyBaud(const std::string& value, Options* options, std::string* error) {
  if (!ParseBaud(value, &options->baud))
    return Fail(error, "unsupported baud rate");
  return true;
}

bool ApplyDeviceBaud(const std::string& value, Options* options,
                     std::string* error) {
  // Splits at the last '=', so the pattern may contain one itself: "a=b*=9600" gives the pattern
  // "a=b*" and the rate 9600. A text that starts with its only '=' has no pattern and is refused.
  const size_t equals = value.rfind('=');
  int baud;
  if (equals == std::string::npos || equals == 0 ||
      !ParseBaud(value.substr(equals + 1), &baud))
    return Fail(error, "takes PATTERN=RATE with a supported rate");
  // Rules keep the order they were given in, which BaudFor relies on.
  options->deviceBaud.emplace_back(value.substr(0, equals), baud);
  return true;
}

bool ApplySocketGroup(const std::string& value, Options* options,
                      std::string*) {
  // Keeps an explicit empty name, meaning no group, apart from an option that was never given;
  // socketGroup is empty in both cases.
  options->socketGroupGiven = true;
  options->socketGroup = value;
  return true;
}

bool ApplySocketMode(const std::string& value, Options* options,
                     std::string* error) {
  int32_t parsed;
  // The last argument makes the digits octal: "660" becomes 0660, which is 432 in decimal. The
  // setting's row has integerBase 8 to match.
  if (!ParseBoundedInt(value, 0, 0777, &parsed, 8))
    return Fail(error, "takes an octal mode 0..0777");
  options->socketMode = static_cast<int>(parsed);
  return true;
}

bool ApplyQueueLimit(const std::string& value, Options* options,
                     std::string* error) {
  int32_t parsed;
  // The upper bound, 1 << 30, still fits the int32_t that the text is parsed into, so the cast to
  // size_t cannot meet a negative or wrapped number.
  if (!ParseBoundedInt(value, 10240, 1 << 30, &parsed))
    return Fail(error, "takes 10240..1073741824");
  options->clientQueueLimit = static_cast<size_t>(parsed);
  return true;
}

// Shared by the two water marks; low goes into both the check and the message, so the range shown
// is the range enforced.
bool ApplySize(const std::string& value, int32_t low, size_t* size,
               std::string* error) {
  int32_t parsed;
  if (!ParseBoundedInt(value, low, 1 << 30, &parsed))
    return Fail(error, "takes " + std::to_string(low) + "..1073741824");
  *size = static_cast<size_t>(parsed);
  return true;
}

bool ApplyHighWater(const std::string& value, Options* options,
                    std::string* error) {
  return ApplySize(value, 1024, &options->clientHighWater, error);
}

bool ApplyLowWater(const std::string& value, Options* options,
                   std::string* error) {
  return ApplySize(value, 1024, &options->clientLowWater, error);
}

// Shared by the client idle timeout and the log window, which differ in their lower bound; the
// upper one is an hour for both.
bool ApplyMs(const std::string& value, int32_t low, int* ms,
             std::string* error) {
  int32_t parsed;
  if (!ParseBoundedInt(value, low, 3600000, &parsed))
    return Fail(error, "takes " + std::to_string(low) + "..3600000");
  *ms = static_cast<int>(parsed);
  return true;
}

bool ApplyIdleTimeout(const std::string& value, Options* options,
                      std::string* error) {
  return ApplyMs(value, 100, &options->clientIdleTimeoutMs, error);
}

bool ApplyRepeatWindow(const std::string& value, Options* options,
                       std::string* error) {
  return ApplyMs(value, 10, &options->logRepeatWindowMs, error);
}

bool ApplyIoLoops(const std::string& value, Options* options,
                  std::string* error) {
  int32_t parsed;
  // 0 is accepted because it is a setting of its own: one thread per CPU, up to a cap.
  if (!ParseBoundedInt(value, 0, 64, &parsed))
    return Fail(error, "takes 0..64");
  options->ioLoops = static_cast<int>(parsed);
  return true;
}

bool ApplyClientCount(const std::string& value, int* count,
                      std::string* error) {
  int32_t parsed;
  // Above the table's 256: no limit of its own.
  if (!ParseBoundedInt(value, 1, 4096, &parsed))
    return Fail(error, "takes 1..4096");
  *count = static_cast<int>(parsed);
  return true;
}

bool ApplyPerProcess(const std::string& value, Options* options,
                     std::string* error) {
  return ApplyClientCount(value, &options->clientsPerProcess, error);
}

bool ApplyPerUser(const std::string& value, Options* options,
                  std::string* error) {
  return ApplyClientCount(value, &options->clientsPerUser, error);
}

// Shared by ignore and claim. An empty pattern is refused here, but the glob syntax is not
// checked.
bool ApplyPattern(const std::string& value, std::vector<std::string>* list,
                  std::string* error) {
  if (value.empty()) return Fail(error, "takes a pattern");
  list->push_back(value);
  return true;
}

bool ApplyIgnore(const std::string& value, Options* options,
                 std::string* error) {
  return ApplyPattern(value, &options->ignorePatterns, error);
}

bool ApplyClaim(const std::string& value, Options* options,
                std::string* error) {
  return ApplyPattern(value, &options->claimPatterns, error);
}

bool ApplyVerbose(const std::string& value, Options* options,
                  std::string* error) {
  if (!ParseFlag(value, &options->verbose))
    return Fail(error, "takes true or false");
  return true;
}

bool ApplyCheckConfig(const std::string& value, Options* options,
                      std::string* error) {
  if (!ParseFlag(value, &options->checkConfig))
    return Fail(error, "takes true or false");
  return true;
}

// Only records the path. CombineSettings takes the file to load from the CommandLine itself and
// has loaded it before this can run.
bool ApplyConfig(const std::string& value, Options* options, std::string*) {
  options->configPath = value;
  return true;
}

// For help and version, which act through their stop result. They still need a function, since
// ApplyCommandLine calls apply without a null check.
bool ApplyNothing(const std::string&, Options*, std::string*) { return true; }

// The reset functions exist for list settings only; ApplyCommandLine calls one before the first
// command-line value of its list.
void ResetWatchDirs(Options* options) { options->watchDirs.clear(); }
void ResetDeviceBaud(Options* options) { options->deviceBaud.clear(); }
void ResetIgnore(Options* options) { options->ignorePatterns.clear(); }
void ResetClaim(Options* options) { options->claimPatterns.clear(); }

constexpr SettingKind kFlag = SettingKind::kFlag;
constexpr SettingKind kValue = SettingKind::kValue;
constexpr SettingKind kList = SettingKind::kList;
// For options that do not end parsing; help and version carry their own result instead.
constexpr ParseResult kGoOn = ParseResult::kRun;

// A long option is one entry here; the file, --help and the man page
// follow from it.
const std::vector<Setting> kSettings = {
    {"config", 0, kValue, "PATH",
     "read settings from PATH (default\n" QERN_DEFAULT_CONFIG_PATH
     " when it exists;\n'' for none); options given here override\nthe "
     "file's",
     false, ApplyConfig, nullptr, kGoOn, 10},
    {"runtime-dir", 0, kValue, "DIR",
     "socket directory (default:\n$QERNSMGR_RUNTIME_DIR, else /run/qernsmgr)",
     true, ApplyRuntimeDir, nullptr, kGoOn, 10},
    {"watch-dir", 0, kList, "DIR",
     "find ports as symlinks to ttys in DIR,\nnamed like /dev/serial/by-id "
     "entries\n(repeatable)",
     true, ApplyWatchDir, ResetWatchDirs, kGoOn, 10},
    {"udev", 0, kFlag, nullptr,
     "find USB ttys and wwan AT ports through\nudev (the default when no "
     "watch-dir is\ngiven)",
     true, ApplyUdev, nullptr, kGoOn, 10},
    {"settle-ms", 0, kValue, "MS",
     "wait until a device's interfaces stay\nunchanged this long (default "
     "300)",
     true, ApplySettle, nullptr, kGoOn, 10},
    {"baud", 0, kValue, "RATE", "line speed of every port (default 115200)",
     true, ApplyBaud, nullptr, kGoOn, 10},
    {"device-baud", 0, kList, "PAT=RATE",
     "line speed for ttys whose path or device\nname matches the glob PAT "
     "(repeatable,\nthe first match counts)",
     true, ApplyDeviceBaud, ResetDeviceBaud, kGoOn, 10},
    {"socket-group", 0, kValue, "NAME",
     "group that may connect (default dialout\nwhen it exists; '' for none)",
     true, ApplySocketGroup, nullptr, kGoOn, 10},
    {"socket-mode", 0, kValue, "MODE",
     "octal socket mode (default 0660 with a\ngroup, else 0600)", true,
     ApplySocketMode, nullptr, kGoOn, 8},
    {"client-queue-limit", 0, kValue, "N",
     "bytes queued for a client that does not\nread before it is "
     "disconnected\n(default 8388608)",
     true, ApplyQueueLimit, nullptr, kGoOn, 10},
    {"client-high-water", 0, kValue, "N",
     "stop reading a client's ports and\nrequests while more than N bytes "
     "wait\nfor it (default 2097152)",
     true, ApplyHighWater, nullptr, kGoOn, 10},
    {"client-low-water", 0, kValue, "N",
     "read them again at N bytes or fewer\n(default 524288)", true,
     ApplyLowWater, nullptr, kGoOn, 10},
    {"client-idle-timeout-ms", 0, kValue, "MS",
     "disconnect a client that takes nothing\nof what waits for it this "
     "long\n(default 30000)",
     true, ApplyIdleTimeout, nullptr, kGoOn, 10},
    {"log-repeat-window-ms", 0, kValue, "MS",
     "log at most 5 lines of one kind per\nclient process in MS, count the "
     "rest\n(default 10000)",
     true, ApplyRepeatWindow, nullptr, kGoOn, 10},
    {"io-loops", 0, kValue, "N",
     "read the ttys on N threads, each tty on\none (0..64; default 0: one per "
     "CPU,\nat most 32)",
     true, ApplyIoLoops, nullptr, kGoOn, 10},
    {"clients-per-process", 0, kValue, "N",
     "most connections of one client process\n(default 32)", true,
     ApplyPerProcess, nullptr, kGoOn, 10},
    {"clients-per-user", 0, kValue, "N",
     "most connections of one user (default 64)", true, ApplyPerUser, nullptr,
     kGoOn, 10},
    {"ignore", 0, kList, "PAT",
     "never serve ttys whose path or device name\nmatches the glob PAT "
     "(repeatable)",
     true, ApplyIgnore, ResetIgnore, kGoOn, 10},
    {"claim", 0, kList, "PAT",
     "serve ttys whose path or device name\nmatches PAT even when udev tags "
     "them\nID_MM_DEVICE_IGNORE (repeatable; the udev\nproperty "
     "QERNSMGR_CLAIM=1 does the same)",
     true, ApplyClaim, ResetClaim, kGoOn, 10},
    {"verbose", 'v', kFlag, nullptr, "log every frame and event", true,
     ApplyVerbose, nullptr, kGoOn, 10},
    {"check-config", 0, kFlag, nullptr,
     "check the settings, try every [[remote]]\nport once, report and exit",
     false, ApplyCheckConfig, nullptr, kGoOn, 10},
    {"help", 'h', kFlag, nullptr, "show this help", false, ApplyNothing,
     nullptr, ParseResult::kHelp, 10},
    {"version", 0, kFlag, nullptr, "show the version", false, ApplyNothing,
     nullptr, ParseResult::kVersion, 10},
};

std::string OptionLabel(const Setting& setting) {
  std::string label = "  ";
  // Without a short letter four spaces stand in for "-v, ", so the long names line up.
  label += setting.letter ? std::string("-") + setting.letter + ", " : "    ";
  label += std::string("--") + setting.name;
  if (setting.argument) label += std::string(" ") + setting.argument;
  return label;
}

// The option's label, then its help lines from the help column on.
std::string HelpLines(const Setting& setting) {
  constexpr size_t kHelpColumn = 31;
  std::string label = OptionLabel(setting);
  std::string lines;
  // A label that reaches the help column gets a line to itself, or its help would touch it. "
  // --log-repeat-window-ms MS" is exactly 31 characters and so stands alone; "
  // --client-queue-limit N" has 28 and shares its line.
  if (label.size() >= kHelpColumn) {
    lines = label + "\n";
    label.clear();
  }
  std::istringstream help(setting.help);
  std::string line;
  while (std::getline(help, line)) {
    // Pads the label on the first line and, once it has been cleared, makes a blank indent for the
    // rest. It never cuts a label, as long ones were moved out above.
    label.resize(kHelpColumn, ' ');
    lines += label + line + "\n";
    label.clear();
  }
  return lines;
}

}  // namespace

bool ApplyCommandLine(const CommandLine& line, Options* options,
                      std::string* error) {
  // Remembers which lists were already emptied, keyed by the row's address. With A and B from the
  // file and C and D on the command line, the reset before C drops A and B, and D is then added to
  // C.
  std::map<const Setting*, bool> listsReset;
  for (const auto& item : line.values) {
    const Setting& setting = *item.first;
    // reset is null for settings that are not lists; for those a later value simply overwrites an
    // earlier one.
    if (setting.reset && !listsReset[&setting]) {
      setting.reset(options);
      listsReset[&setting] = true;
    }
    std::string why;
    // Stops at the first bad value. What was applied before it stays in options, so a caller
    // should not use them after a failure.
    if (!setting.apply(item.second, options, &why))
      return Fail(error, SettingError("--", setting, item.second, why));
  }
  return true;
}

// The table is const and never resized, so pointers to its rows stay valid as long as the program
// runs; CommandLine stores such pointers.
const std::vector<Setting>& Settings() { return kSettings; }

std::string SettingError(const std::string& prefix, const Setting& setting,
                         const std::string& value, const std::string& why) {
  return prefix + setting.name + ": " + why + " (got '" + value + "')";
}

// Compares the text, not the pointers, with the long name, without dashes. An unknown name gives
// null.
const Setting* FindSetting(const std::string& name) {
  for (const Setting& setting : kSettings)
    if (name == setting.name) return &setting;
  return nullptr;
}

std::string UsageText() {
  std::string text =
      "Usage: qernsmgr-commmgr [OPTION]...\n"
      "Comm-manager daemon: serves the AT-command ports of attached\n"
      "modems to QERNSMgr clients over a local SEQPACKET socket. Runs in\n"
      "the foreground and logs to stderr.\n"
      "\n";
  // A new row in the table shows up here by itself, but the text around the loop is fixed and
  // names some settings, so it must be kept in step by hand.
  for (const Setting& setting : kSettings) text += HelpLines(setting);
  text +=
      "\n"
      "Every option but --config, --help and --version can also be set in\n"
      "the config file (TOML), under its long name: a flag as a boolean\n"
      "(udev = true), a value as a string or an integer (settle-ms = 500,\n"
      "socket-mode = 0o660), a repeatable option as an array of strings\n"
      "(claim = [\"/dev/ttyUSB*\"]).\n"
      "\n"
      "SIGHUP reads the config file again: settings that can change at run\n"
      "time change, the others are logged as needing a restart. SIGTERM or\n"
      "SIGINT: stops taking connections, sends what is queued for clients\n"
      "(up to a second), then stops. Exit status 0 after a clean stop, 1\n"
      "when it cannot start, 2 for a bad command line or config file.\n";
  return text;
}

// Works in two parts: the first settings are copied straight into running, the ones after them are
// only compared. A compared setting keeps its old value in running, so it is named again on each
// later call for as long as it differs.
std::vector<std::string> ApplyAtRunTime(const Options& fresh,
                                        Options* running) {
  Options& now = *running;
  now.baud = fresh.baud;
  now.deviceBaud = fresh.deviceBaud;
  now.clientQueueLimit = fresh.clientQueueLimit;
  now.clientHighWater = fresh.clientHighWater;
  now.clientLowWater = fresh.clientLowWater;
  now.clientIdleTimeoutMs = fresh.clientIdleTimeoutMs;
  now.clientsPerProcess = fresh.clientsPerProcess;
  now.clientsPerUser = fresh.clientsPerUser;
  now.verbose = fresh.verbose;
  std::vector<std::string> restart;
  // Collects the option's long name, the same one the user writes in the config file.
  auto note = [&restart](bool differs, const char* name) {
    if (differs) restart.push_back(name);
  };
  note(fresh.runtimeDir != now.runtimeDir, "runtime-dir");
  note(fresh.watchDirs != now.watchDirs, "watch-dir");
  note(fresh.useUdev != now.useUdev, "udev");
  note(fresh.settleMs != now.settleMs, "settle-ms");
  // The flag is compared too, since a group given as empty and one not given have the same empty
  // name but do not mean the same.
  note(fresh.socketGroupGiven != now.socketGroupGiven ||
           fresh.socketGroup != now.socketGroup,
       "socket-group");
  note(fresh.socketMode != now.socketMode, "socket-mode");
  note(fresh.logRepeatWindowMs != now.logRepeatWindowMs,
       "log-repeat-window-ms");
  note(fresh.ignorePatterns != now.ignorePatterns, "ignore");
  note(fresh.claimPatterns != now.claimPatterns, "claim");
  return restart;
}

std::string VersionText() {
  return std::string("qernsmgr-commmgr ") + QERN_VERSION + "\n";
}

ParseResult CombineSettings(const CommandLine& line, Options* options,
                            std::string* error,
                            const ConfigFileLoader& loadConfigFile) {
  // Help, version and a bad command line end here, before any file is touched, so --help works
  // even with a broken config file.
  if (line.result != ParseResult::kRun) return line.result;
  // The default file is optional; one named on the command line is not.
  std::string path = line.configGiven ? line.configPath : kDefaultConfigPath;
  // A missing default file clears the path and is no error. A path given by --config is not tested
  // here, so if it is missing the loader has to report it. An empty one given by --config skips
  // loading altogether.
  if (!line.configGiven && !loadConfigFile.exists(path)) path.clear();
  if (!path.empty() && !loadConfigFile.load(path, options, error))
    return ParseResult::kError;
  // Set after loading, so it names the file that was used, or is empty when there was none.
  options->configPath = path;
  // Must follow the load: later values overwrite earlier ones, which is what lets the command line
  // win.
  if (!ApplyCommandLine(line, options, error)) return ParseResult::kError;
  // Has to come last, because both the file and the command line can add watch directories. With
  // none, udev is switched on even if it was set to false; with some, it stays as set.
  if (options->watchDirs.empty()) options->useUdev = true;
  return ParseResult::kRun;
}

std::string ResolveRuntimeDir(const Options& options) {
  if (!options.runtimeDir.empty()) return options.runtimeDir;
  const char* fromEnvironment = getenv(QERN_RUNTIME_DIR_ENV);
  // A variable that is set but empty counts as not set. The text is copied into the returned
  // string, so later changes to the environment do not affect it.
  if (fromEnvironment && *fromEnvironment) return fromEnvironment;
  return QERN_DEFAULT_RUNTIME_DIR;
}

// Each pattern is tried on both names and one hit is enough. An empty list matches nothing.
bool MatchesAny(const std::vector<std::string>& patterns,
                const std::string& path, const std::string& deviceName) {
  for (const std::string& pattern : patterns)
    if (GlobMatch(pattern, path) || GlobMatch(pattern, deviceName)) return true;
  return false;
}

// Only exact rates pass; nothing is rounded to a near one. ParseBaud depends on this list, so a
// rate added here can also be set by option.
bool IsSupportedBaud(int baud) {
  static const int kRates[] = {
      1200,    2400,    4800,    9600,    19200,   38400,   57600,
      115200,  230400,  460800,  500000,  576000,  921600,  1000000,
      1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
  };
  for (int rate : kRates)
    if (rate == baud) return true;
  return false;
}

int BaudFor(const Options& options, const std::string& path,
            const std::string& deviceName) {
  // The first matching rule wins, not the closest: with "ttyUSB*" at 9600 ahead of "ttyUSB0" at
  // 115200, the device name ttyUSB0 gets 9600. Without a match the general rate applies.
  for (const auto& rule : options.deviceBaud)
    if (MatchesAny({rule.first}, path, deviceName)) return rule.second;
  return options.baud;
}

}  // namespace commmgr
