#include "cli_options.h"

#include <cerrno>
#include <cstdlib>

namespace qerncli {
namespace {

#define QERN_EXIT_CODES                                                       \
  "Exit status:\n"                                                            \
  "   0  success\n"                                                           \
  "   1  the device answered with an error result (ERROR, +CME ERROR: ...,\n" \
  "      +CMS ERROR: ..., NO CARRIER, BUSY, NO ANSWER, NO DIALTONE)\n"        \
  "   2  time-out: no final result from the device, or no answer from the\n"  \
  "      server in time\n"                                                    \
  "   3  no server: the comm-manager is not running or not reachable\n"       \
  "   4  unknown port: the server has no such port\n"                         \
  "   5  port busy: another client has it open, or the server refused it\n"   \
  "   6  any other failure (the message names the library's result code)\n"   \
  "  64  wrong command line\n"

#define QERN_COMMON_OPTIONS                                                    \
  "Options (all commands):\n"                                                  \
  "  --log-dir DIR   directory for the library's log QERNSMgr.log (default:\n" \
  "                  qernsmgr-<uid> in the temporary directory on Linux,\n"    \
  "                  qernsmgr in the user's temporary directory on Windows)\n" \
  "  --wait MS       wait up to MS milliseconds for a server that is not\n"    \
  "                  running yet (default 0: report \"no server\" at once)\n"  \
  "  --help          help for the command\n"

const char kMainHelp[] =
    "Usage: qernsmgr [options] COMMAND [arguments]\n"
    "\n"
    "Uses the AT-command ports of the devices that the comm-manager server\n"
    "serves (on Linux qernsmgr-commmgr, reached through the socket in\n"
    "$QERNSMGR_RUNTIME_DIR, default /run/qernsmgr).\n"
    "\n"
    "Commands:\n"
    "  list                  the devices and their ports\n"
    "  state PORT            the state of a port\n"
    "  send PORT COMMAND...  send AT commands, print the answers\n"
    "  monitor [PORT...]     print device events and port data until "
    "Ctrl-C\n"
    "  term PORT             interactive AT terminal\n"
    "  help [COMMAND]        this text, or a command's help\n"
    "\n" QERN_COMMON_OPTIONS
    "  --timeout MS    send: how long to wait for each command's final "
    "result\n"
    "                  (default 5000)\n"
    "\n"
    "A missing server is found out like this: the port list is requested;\n"
    "when it comes back empty, the state of port 0 is asked too, which a\n"
    "running server answers and which fails at once without one.\n"
    "\n" QERN_EXIT_CODES;

const char kListHelp[] =
    "Usage: qernsmgr list [options]\n"
    "\n"
    "Prints the server's port list as a table: the device, the port number\n"
    "to use with the other commands, the interface's path, and whether a\n"
    "client has the port open.\n"
    "\n" QERN_COMMON_OPTIONS "\n" QERN_EXIT_CODES;

const char kStateHelp[] =
    "Usage: qernsmgr state [options] PORT\n"
    "\n"
    "Asks the server for the state of PORT: free (exit 0), not found\n"
    "(exit 4), or unavailable, which is what a port open by a client\n"
    "reports (exit 5).\n"
    "\n" QERN_COMMON_OPTIONS "\n" QERN_EXIT_CODES;

const char kSendHelp[] =
    "Usage: qernsmgr send [options] PORT COMMAND...\n"
    "\n"
    "Opens PORT, writes each COMMAND followed by a carriage return, prints\n"
    "what the device answers line by line until a final result (OK,\n"
    "CONNECT, ERROR, +CME ERROR: ..., +CMS ERROR: ..., NO CARRIER, BUSY,\n"
    "NO ANSWER, NO DIALTONE), and closes the port. After an error result\n"
    "the remaining commands are not sent.\n"
    "Example: qernsmgr send 2 ATI AT+CSQ\n"
    "\n" QERN_COMMON_OPTIONS
    "  --timeout MS    wait up to MS milliseconds for each final result\n"
    "                  (default 5000)\n"
    "\n" QERN_EXIT_CODES;

const char kMonitorHelp[] =
    "Usage: qernsmgr monitor [options] [PORT...]\n"
    "\n"
    "Prints, with time stamps, every device insertion and pull-out (and the\n"
    "ports that came or went with it) and, for each PORT given, the data\n"
    "the device sends. The PORTs are opened for this (and opened again\n"
    "when their device comes back). Runs until Ctrl-C or SIGTERM; a\n"
    "connection loss to the server shows as a pull-out.\n"
    "\n" QERN_COMMON_OPTIONS "\n" QERN_EXIT_CODES;

const char kTermHelp[] =
    "Usage: qernsmgr term [options] PORT\n"
    "\n"
    "Interactive AT terminal: opens PORT, sends every line read from\n"
    "standard input with a carriage return, and prints what the device\n"
    "sends. Ends with Ctrl-C, or at the end of the input once the device\n"
    "has been quiet for half a second (at most --timeout).\n"
    "\n" QERN_COMMON_OPTIONS
    "  --timeout MS    at the end of the input, wait at most MS "
    "milliseconds\n"
    "                  for the device's last answers (default 5000)\n"
    "\n" QERN_EXIT_CODES;

bool ParseMs(const char* text, int* out) {
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < 0 || value > 3600000)
    return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

const char* MainHelp() { return kMainHelp; }

const char* CommandHelp(const std::string& command) {
  if (command == "list") return kListHelp;
  if (command == "state") return kStateHelp;
  if (command == "send") return kSendHelp;
  if (command == "monitor") return kMonitorHelp;
  if (command == "term") return kTermHelp;
  if (command == "help") return kMainHelp;
  return nullptr;
}

bool ParsePort(const std::string& text, int32_t* port) {
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > 2147483647LL) return false;
  *port = static_cast<int32_t>(value);
  return true;
}

bool ParseCli(int argc, char** argv, CliOptions* options, std::string* error) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      if (options->command.empty())
        options->command = arg;
      else
        options->args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help") {
      options->help = true;
      continue;
    }
    if (arg != "--log-dir" && arg != "--timeout" && arg != "--wait") {
      *error = "unknown option " + arg;
      return false;
    }
    if (i + 1 >= argc) {
      *error = arg + " needs a value";
      return false;
    }
    const char* value = argv[++i];
    if (arg == "--log-dir") {
      options->logDir = value;
      if (options->logDir.empty()) {
        *error = "--log-dir needs a directory";
        return false;
      }
    } else if (!ParseMs(value, arg == "--timeout" ? &options->timeoutMs
                                                  : &options->waitMs)) {
      *error = arg + " takes milliseconds from 0 to 3600000";
      return false;
    }
  }
  return true;
}

}  // namespace qerncli
