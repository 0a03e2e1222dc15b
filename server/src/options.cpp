/*
 * Turns the command line into Options and answers later questions about them. ParseOptions()
 * checks each value as it meets it and stops at the first bad one, with a message in `error`. What
 * depends on several options is settled after the loop, so their order on the command line does
 * not matter there. ResolveRuntimeDir() and BaudFor() then apply the fallbacks when a value is
 * needed.
 */
#include "options.h"

#include <fnmatch.h>
#include <getopt.h>

#include <cerrno>
#include <cstdlib>

#include "tty_port.h"

namespace commmgr {
namespace {

// Accepts a number only when the whole text is one and it lies in low..high, both included.
// `value` is written on success alone, so a caller's default survives a failure.
bool ParseInt(const char* text, long low, long high, int base, long* value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtol reports overflow through errno but never clears it, so an older error would otherwise
  // reject a good number.
  errno = 0;
  long parsed = strtol(text, &end, base);
  // `end` stops at the first character that is not a digit of the base: "300ms" leaves it at 'm'
  // and fails.
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

bool ParseDeviceBaud(const std::string& text, Options* options) {
  // The last '=' splits the text, so a pattern may hold one itself: "a=b=9600" gives the pattern
  // "a=b" and the rate 9600. An empty pattern is refused.
  const size_t equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0) return false;
  long baud;
  // The upper bound keeps the cast to int from overflowing; BaudToSpeed() then decides whether the
  // tty layer knows the rate.
  if (!ParseInt(text.c_str() + equals + 1, 1, 100000000, 10, &baud) ||
      BaudToSpeed(static_cast<int>(baud)) == 0)
    return false;
  // Appended in command-line order, which BaudFor() relies on for precedence.
  options->deviceBaud.emplace_back(text.substr(0, equals),
                                   static_cast<int>(baud));
  return true;
}

}  // namespace

// The defaults here are plain text, not read from Options, so a changed default or a new option
// has to be edited here as well.
const char* UsageText() {
  return "Usage: qernsmgr-commmgr [OPTION]...\n"
         "Comm-manager daemon: serves the AT-command ports of attached\n"
         "modems to QERNSMgr clients over a local SEQPACKET socket. Runs in\n"
         "the foreground and logs to stderr.\n"
         "\n"
         "  --runtime-dir DIR        socket directory (default:\n"
         "                           $QERNSMGR_RUNTIME_DIR, else "
         "/run/qernsmgr)\n"
         "  --watch-dir DIR          find ports as symlinks to ttys in DIR,\n"
         "                           named like /dev/serial/by-id entries\n"
         "                           (may be repeated)\n"
         "  --udev                   find USB ttys through udev (the default\n"
         "                           when no --watch-dir is given)\n"
         "  --settle-ms MS           wait until a device's interfaces stay\n"
         "                           unchanged this long (default 300)\n"
         "  --baud RATE              line speed of every port (default "
         "115200)\n"
         "  --device-baud PAT=RATE   line speed for ttys whose path or device\n"
         "                           name matches the glob PAT (repeatable)\n"
         "  --socket-group NAME      group that may connect (default dialout\n"
         "                           when it exists; '' for none)\n"
         "  --socket-mode MODE       octal socket mode (default 0660 with a\n"
         "                           group, else 0600)\n"
         "  --client-queue-limit N   bytes queued for a client that does not\n"
         "                           read before it is disconnected\n"
         "                           (default 1048576)\n"
         "  --client-high-water N    stop reading a client's ports and\n"
         "                           requests while more than N bytes wait\n"
         "                           for it (default 262144)\n"
         "  --client-low-water N     read them again at N bytes or fewer\n"
         "                           (default 65536)\n"
         "  --client-idle-timeout-ms MS  disconnect a client that takes\n"
         "                           nothing of what waits for it this long\n"
         "                           (default 30000)\n"
         "  --log-repeat-window-ms MS  log at most 5 lines of one kind per\n"
         "                           client process in MS, count the rest\n"
         "                           (default 10000)\n"
         "  -v, --verbose            log every frame and event\n"
         "  -h, --help               show this help\n"
         "\n"
         "Stops cleanly on SIGTERM or SIGINT. Exit status 0 after a clean\n"
         "stop, 1 when it cannot start, 2 for a bad command line.\n";
}

// A repeated option overwrites its earlier value, except --watch-dir and --device-baud, which add
// to their lists. After kError or kHelp, `options` may hold the values read so far.
ParseResult ParseOptions(int argc, char** argv, Options* options,
                         std::string* error) {
  enum {
    // Numbering starts at 1000 to stay clear of character codes, since 'v', 'h' and getopt's '?'
    // come through the same switch.
    kRuntimeDir = 1000,
    kWatchDir,
    kUdev,
    kSettle,
    kBaud,
    kDeviceBaud,
    kGroup,
    kMode,
    kQueue,
    kHighWater,
    kLowWater,
    kIdleTimeout,
    kRepeatWindow
  };
  static const struct option kLong[] = {
      {"runtime-dir", required_argument, nullptr, kRuntimeDir},
      {"watch-dir", required_argument, nullptr, kWatchDir},
      {"udev", no_argument, nullptr, kUdev},
      {"settle-ms", required_argument, nullptr, kSettle},
      {"baud", required_argument, nullptr, kBaud},
      {"device-baud", required_argument, nullptr, kDeviceBaud},
      {"socket-group", required_argument, nullptr, kGroup},
      {"socket-mode", required_argument, nullptr, kMode},
      {"client-queue-limit", required_argument, nullptr, kQueue},
      {"client-high-water", required_argument, nullptr, kHighWater},
      {"client-low-water", required_argument, nullptr, kLowWater},
      {"client-idle-timeout-ms", required_argument, nullptr, kIdleTimeout},
      {"log-repeat-window-ms", required_argument, nullptr, kRepeatWindow},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  // getopt keeps its position in globals; this starts the scan from the first argument even if
  // something scanned before.
  optind = 1;
  // Stops getopt from printing its own messages, leaving the report to `error`.
  opterr = 0;
  int option;
  long value;
  while ((option = getopt_long(argc, argv, "vh", kLong, nullptr)) != -1) {
    switch (option) {
      case kRuntimeDir:
        options->runtimeDir = optarg;
        break;
      case kWatchDir:
        options->watchDirs.push_back(optarg);
        break;
      case kUdev:
        // Adds udev to any watch directories given; it does not replace them.
        options->useUdev = true;
        break;
      case kSettle:
        if (!ParseInt(optarg, 0, 60000, 10, &value)) {
          *error = "--settle-ms takes 0..60000";
          return ParseResult::kError;
        }
        options->settleMs = static_cast<int>(value);
        break;
      case kBaud:
        if (!ParseInt(optarg, 1, 100000000, 10, &value) ||
            BaudToSpeed(static_cast<int>(value)) == 0) {
          *error = std::string("unsupported baud rate: ") + optarg;
          return ParseResult::kError;
        }
        options->baud = static_cast<int>(value);
        break;
      case kDeviceBaud:
        if (!ParseDeviceBaud(optarg, options)) {
          *error = std::string("--device-baud takes PATTERN=RATE: ") + optarg;
          return ParseResult::kError;
        }
        break;
      case kGroup:
        // Noted separately because an empty name is a valid choice (no group) and must differ from
        // the option being absent.
        options->socketGroupGiven = true;
        options->socketGroup = optarg;
        break;
      case kMode:
        // Read as octal with or without a leading zero: "0660" and "660" both give 432 decimal.
        // The limit of 0777 leaves room for permission bits only, not setuid or sticky.
        if (!ParseInt(optarg, 0, 0777, 8, &value)) {
          *error = std::string("--socket-mode takes an octal mode: ") + optarg;
          return ParseResult::kError;
        }
        options->socketMode = static_cast<int>(value);
        break;
      case kQueue:
        if (!ParseInt(optarg, 10240, 1L << 30, 10, &value)) {
          *error = "--client-queue-limit takes 10240..1073741824";
          return ParseResult::kError;
        }
        options->clientQueueLimit = static_cast<size_t>(value);
        break;
      case kHighWater:
      case kLowWater:
        // Both marks share one range and one check; the option code picks the name in the message
        // and the field to fill.
        if (!ParseInt(optarg, 1024, 1L << 30, 10, &value)) {
          *error = std::string(option == kHighWater ? "--client-high-water"
                                                    : "--client-low-water") +
                   " takes 1024..1073741824";
          return ParseResult::kError;
        }
        (option == kHighWater ? options->clientHighWater
                              : options->clientLowWater) =
            static_cast<size_t>(value);
        break;
      case kIdleTimeout:
        if (!ParseInt(optarg, 100, 3600000, 10, &value)) {
          *error = "--client-idle-timeout-ms takes 100..3600000";
          return ParseResult::kError;
        }
        options->clientIdleTimeoutMs = static_cast<int>(value);
        break;
      case kRepeatWindow:
        if (!ParseInt(optarg, 10, 3600000, 10, &value)) {
          *error = "--log-repeat-window-ms takes 10..3600000";
          return ParseResult::kError;
        }
        options->logRepeatWindowMs = static_cast<int>(value);
        break;
      case 'v':
        options->verbose = true;
        break;
      case 'h':
        // Returns at once, so anything after -h is not looked at, while a bad option before it
        // still fails.
        return ParseResult::kHelp;
      // getopt_long gives '?' for an unknown name, an ambiguous abbreviation and a missing value
      // alike, so all three end here.
      default:
        *error = std::string("unknown option: ") +
                 (optind > 0 && optind <= argc ? argv[optind - 1] : "?");
        return ParseResult::kError;
    }
  }
  // What getopt leaves over is not an option, and the daemon takes no such arguments.
  if (optind < argc) {
    *error = std::string("unexpected argument: ") + argv[optind];
    return ParseResult::kError;
  }
  // Decided only now, because a --watch-dir may come last on the command line.
  if (options->watchDirs.empty()) options->useUdev = true;
  return ParseResult::kRun;
}

// The option wins over the environment, and the environment over the built-in path. A variable
// that is set but empty counts as unset.
std::string ResolveRuntimeDir(const Options& options) {
  if (!options.runtimeDir.empty()) return options.runtimeDir;
  const char* fromEnvironment = getenv("QERNSMGR_RUNTIME_DIR");
  if (fromEnvironment && *fromEnvironment) return fromEnvironment;
  return "/run/qernsmgr";
}

// The first matching rule wins, so a narrow pattern must be given before a wide one: with "*=9600"
// first, no later rule is reached.
int BaudFor(const Options& options, const std::string& path,
            const std::string& deviceName) {
  for (const auto& rule : options.deviceBaud) {
    // A glob must match the whole string, and without flags '*' also matches '/': "*USB0" fits
    // "/dev/ttyUSB0", but "ttyUSB*" does not.
    if (fnmatch(rule.first.c_str(), path.c_str(), 0) == 0 ||
        fnmatch(rule.first.c_str(), deviceName.c_str(), 0) == 0)
      return rule.second;
  }
  return options.baud;
}

}  // namespace commmgr
