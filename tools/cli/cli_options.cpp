/*
 * Turns the arguments of the qernsmgr tool into a CliOptions and builds its help texts. ParseCli
 * walks argv once from left to right: plain words become the command and its arguments, flags are
 * set at once, and an option with a value passes through TakesValue and then SetValue. Results go
 * to the caller's CliOptions, and the reason for a refusal goes to the caller's error string. Only
 * the form of the line is judged there; whether the command exists, which help belongs to it and
 * whether a word is a port number are separate questions for IsCommand, CommandHelp and ParsePort.
 */
#include "cli_options.h"

#include <cstdint>

#include "bounded_int.h"
#include "server_check.h"

namespace qerncli {
namespace {

// Plain text that ends the main help and, through Help(), the help of the single commands, so a
// change to a status number here shows in both.
const char kExitCodes[] =
    "Exit status:\n"
    "   0  success\n"
    "   1  the device answered with an error result (ERROR, +CME ERROR: ...,\n"
    "      +CMS ERROR: ..., NO CARRIER, BUSY, NO ANSWER, NO DIALTONE)\n"
    "   2  time-out: no final result from the device, or no answer from the\n"
    "      server in time (probe: no port answered)\n"
    "   3  no server: the comm-manager is not running or not reachable (the\n"
    "      message says why); pty without --wait: the device was pulled out\n"
    "   4  unknown port: the server has no such port\n"
    "   5  port busy: another client or program has it, or the server\n"
    "      refused it\n"
    "   6  any other failure (the message names the library's result code)\n"
    "  64  wrong command line\n"
    " 130  ended by Ctrl-C (SIGINT); 143 by SIGTERM\n";

// Help() puts a command's own options straight after this text with no heading between them, so
// its layout and its closing newline must fit what follows.
const char kCommonOptions[] =
    "Options (all commands):\n"
    "  --log-dir DIR   directory for the library's log QERNSMgr.log (default:\n"
    "                  $XDG_STATE_HOME/qernsmgr, else "
    "~/.local/state/qernsmgr,\n"
    "                  on Windows qernsmgr in the user's temporary directory;\n"
    "                  created when missing)\n"
    "  --wait MS       wait up to MS milliseconds for a server that is not\n"
    "                  running yet (default 0: report \"no server\" at once)\n"
    "  -h, --help      help for the command\n"
    "  --version       the version\n";

// Shared by the commands that print a single object. The monitor help has its own wording, because
// there each line is an object of its own.
const char kJsonOption[] =
    "  --json          print one JSON object instead of text\n";

// Joins the parts in a fixed order: usage line, text, common options, the command's options, exit
// codes. The text and the options must bring their own final newline; the one added after each
// then shows as a blank line.
std::string Help(const std::string& usage, const std::string& text,
                 const std::string& options) {
  return "Usage: qernsmgr " + usage + "\n\n" + text + "\n" + kCommonOptions +
         options + "\n" + kExitCodes;
}

std::string ListHelp() {
  return Help("list [options]",
              "Prints the server's port list: the device, the port number to\n"
              "use with the other commands, the interface's path, the USB\n"
              "interface (IF, when known) and the STATE: free, open (by a\n"
              "client of the server) or busy (held by another program; the\n"
              "server names it where it knows it). Says so when the server\n"
              "had to leave devices out of a long list.\n",
              kJsonOption);
}

std::string StateHelp() {
  return Help("state [options] PORT",
              "Asks the server for the state of PORT: free (exit 0), not\n"
              "found (exit 4), or unavailable: open by a client or held by\n"
              "another program (exit 5; `list` shows which).\n",
              kJsonOption);
}

// The default of 5000 ms in this text repeats the one in TimeoutMs(), so change both together.
// kJsonOption is wrapped in std::string because two character arrays cannot be joined with +.
std::string SendHelp() {
  return Help(
      "send [options] PORT COMMAND...",
      "Opens PORT, drops what the device sent before, writes each COMMAND\n"
      "followed by a carriage return, prints what the device answers line\n"
      "by line until a final result (OK, CONNECT, ERROR, +CME ERROR: ...,\n"
      "+CMS ERROR: ..., NO CARRIER, BUSY, NO ANSWER, NO DIALTONE), and\n"
      "closes the port. A final result counts only after the command's own\n"
      "echo while the device echoes. After an error result the remaining\n"
      "commands are not sent.\n"
      "Example: qernsmgr send 2 ATI AT+CSQ\n",
      std::string(kJsonOption) +
          "  --timeout MS    wait up to MS milliseconds for each final result\n"
          "                  (default 5000)\n");
}

// The 1000 ms given here is the special case for "probe" in TimeoutMs(); the two must stay equal.
std::string ProbeHelp() {
  return Help("probe [options]",
              "Sends AT to every free port at once and reports which ports\n"
              "answer (OK or an error result) within the time-out: those\n"
              "speak AT. Exit 0 when at least one port answers, 2 when none\n"
              "does.\n",
              std::string(kJsonOption) +
                  "  --timeout MS    how long to wait for the answers "
                  "(default 1000)\n");
}

std::string MonitorHelp() {
  return Help(
      "monitor [options] [PORT...]",
      "Prints, with time stamps, every device insertion and pull-out (and\n"
      "the ports that came or went with it) and, for each PORT given, the\n"
      "data the device sends. The PORTs are opened for this (and opened\n"
      "again when their device comes back). Runs until Ctrl-C, SIGTERM or\n"
      "until its output is closed (qernsmgr monitor | grep -m1 inserted\n"
      "ends). A connection loss to the server shows as a pull-out.\n",
      "  --json          one JSON object per line\n");
}

// Describes no --json option, yet ParseCli accepts --json with any command word, so leaving an
// option out of a help text does not refuse it.
std::string TermHelp() {
  return Help(
      "term [options] PORT",
      "Serial terminal on PORT. On a terminal, every key goes to the\n"
      "device as it is typed (raw: Ctrl-C, Ctrl-Z and every other control\n"
      "byte included; Enter sends a carriage return) and nothing is echoed\n"
      "locally: what shows is what the device sends. The escape key is\n"
      "Ctrl-A:\n"
      "  C-a C-x   quit\n"
      "  C-a C-h   help (also C-a h)\n"
      "  C-a C-a   send Ctrl-A itself\n"
      "When the device is pulled out the terminal waits and opens the port\n"
      "again when it comes back. From a pipe or a file, each line is sent\n"
      "with a carriage return, and the terminal ends at the end of the\n"
      "input once the device has been quiet for half a second (at most\n"
      "--timeout).\n",
      "  --timestamps    show each line from the device with a time stamp\n"
      "  --capture FILE  append everything the device sends to FILE\n"
      "  --timeout MS    at the end of piped input, wait at most MS\n"
      "                  milliseconds for the device's last answers (default\n"
      "                  5000)\n");
}

// This help shows --wait twice with different meanings: with milliseconds in the common options,
// and as a bare flag here. The position relative to the word "pty" decides, see ParseCli. The
// DEVICE:INTERFACE form is not a number, so ParsePort refuses it.
std::string PtyHelp() {
  return Help(
      "pty [options] PORT [--link PATH] [--mode MODE] [--group G] [--wait]",
      "Serves PORT on a pseudo-terminal, for programs that open a tty\n"
      "themselves (gammu, pppd, picocom, pyserial scripts): what they write\n"
      "goes to the port, what the device sends comes out of the pty, in\n"
      "order. PORT is a port number or DEVICE:INTERFACE (the device's name\n"
      "or serial as `list` shows it, and the interface number: SIM0001:02).\n"
      "The pty's path is printed on standard output. Line settings made on\n"
      "the pty (rate, raw mode) are accepted; modem lines and break are not\n"
      "carried. When the device is pulled out the pty hangs up (its\n"
      "programs read end of file); with --wait the bridge waits, opens the\n"
      "port again when the device is back and serves a new pty (the link\n"
      "follows it); without --wait it ends with status 3. Data the device\n"
      "sends while no program has the pty open is dropped, as on a serial\n"
      "port nobody has open. Ctrl-C and SIGTERM close the port and remove\n"
      "the link.\n",
      "  --link PATH     keep a symbolic link PATH to the pty (an existing\n"
      "                  link is replaced, any other file is left alone)\n"
      "  --mode MODE     the pty's permission bits, octal (e.g. 0660)\n"
      "  --group G       the pty's group (a name or a number)\n"
      "  --wait          (after the command word) keep waiting for the\n"
      "                  device and for the server instead of ending\n");
}

// The upper limit is one hour. SetValue's error message spells out the same range and has to
// follow a change here.
bool ParseMs(const char* text, int32_t* out) {
  return qerncmdline::ParseBoundedInt(text, 0, 3600000, out);
}

// ParseCli calls an option unknown unless it is a flag or listed here. A new name here also needs
// its own branch in SetValue, whose last step would otherwise store its value as the --wait time.
bool TakesValue(const std::string& option) {
  return option == "--log-dir" || option == "--timeout" || option == "--wait" ||
         option == "--capture" || option == "--link" || option == "--mode" ||
         option == "--group";
}

// Stores one value and returns true, or sets the error and returns false. The target may already
// have been overwritten when it fails, so the options are not to be used after a false return.
bool SetValue(const std::string& option, const char* value, CliOptions* options,
              std::string* error) {
  if (option == "--link" || option == "--group") {
    std::string& target =
        option == "--link" ? options->linkPath : options->ptyGroup;
    target = value;
    if (target.empty()) *error = option + " needs a value";
    return !target.empty();
  }
  if (option == "--mode") {
    const std::string text = value;
    // At most four octal digits, so the value cannot exceed 07777 (4095) and std::stoul has
    // neither an empty, a malformed nor an overflowing text to throw on.
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("01234567") != std::string::npos) {
      *error = "--mode takes octal permission bits from 0 to 0777";
      return false;
    }
    options->ptyMode = static_cast<int>(std::stoul(text, nullptr, 8));
    // Four digits can still exceed the permission bits: "0660" gives 432 and passes, "1777" gives
    // 1023, above 511 (0777), and is refused.
    if (options->ptyMode > 0777) {
      *error = "--mode takes octal permission bits from 0 to 0777";
      return false;
    }
    return true;
  }
  if (option == "--log-dir" || option == "--capture") {
    std::string& target =
        option == "--log-dir" ? options->logDir : options->captureFile;
    target = value;
    if (target.empty()) *error = option + " needs a path";
    return !target.empty();
  }
  // Only --timeout and --wait are left at this point, both in milliseconds.
  if (!ParseMs(value, option == "--timeout" ? &options->timeoutMs
                                            : &options->waitMs)) {
    *error = option + " takes milliseconds from 0 to 3600000";
    return false;
  }
  return true;
}

}  // namespace

int CliOptions::TimeoutMs() const {
  // A negative timeoutMs stands for "not given". Zero is a real setting and is returned as it is,
  // so `--timeout 0` does not fall back to the default.
  if (timeoutMs >= 0) return timeoutMs;
  return command == "probe" ? 1000 : 5000;
}

std::string MainHelp() {
  return std::string(
             "Usage: qernsmgr [options] COMMAND [arguments]\n"
             "\n"
             "Uses the AT-command ports of the devices that the comm-manager\n"
             "server serves.\n") +
         ServerHelpText() +
         "\n"
         "Commands:\n"
         "  list                  the devices and their ports\n"
         "  state PORT            the state of a port\n"
         "  send PORT COMMAND...  send AT commands, print the answers\n"
         "  probe                 find the ports that answer AT\n"
         "  monitor [PORT...]     print device events and port data\n"
         "  term PORT             serial terminal (escape key Ctrl-A)\n"
         "  pty PORT              serve PORT on a pseudo-terminal\n"
         "  help [COMMAND]        this text, or a command's help\n"
         "\n" +
         kCommonOptions +
         "  --json          list, state, send, probe, monitor: JSON output\n"
         "  --timeout MS    send, probe, term: see the command's help\n"
         "  --timestamps, --capture FILE   term: see its help\n"
         "  --link, --mode, --group, --wait   pty: see its help\n"
         "\n"
         "When the server cannot be reached, the tool says what it tried and\n"
         "the system's reason.\n"
         "\n" +
         kExitCodes;
}

// Keep these names in step with CommandHelp, which has a text for each of them.
bool IsCommand(const std::string& command) {
  return command == "list" || command == "state" || command == "send" ||
         command == "probe" || command == "monitor" || command == "term" ||
         command == "pty" || command == "help";
}

std::string CommandHelp(const std::string& command) {
  if (command == "list") return ListHelp();
  if (command == "state") return StateHelp();
  if (command == "send") return SendHelp();
  if (command == "probe") return ProbeHelp();
  if (command == "monitor") return MonitorHelp();
  if (command == "term") return TermHelp();
  if (command == "pty") return PtyHelp();
  if (command == "help") return MainHelp();
  // An empty text means the command is unknown.
  return "";
}

bool ParsePort(const std::string& text, int32_t* port) {
  // Digits only, so signs and blanks are refused. INT32_MAX (2147483647) has ten digits; a
  // ten-digit number above it, such as 2147483648, is left to the bound below. Leading zeros count
  // towards the length.
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return qerncmdline::ParseBoundedInt(text, 0, INT32_MAX, port);
}

// Returns true for a line without any command too, leaving the command empty, and does not check
// that an option suits the command. When an option is repeated, the last value wins.
bool ParseCli(int argc, char** argv, CliOptions* options, std::string* error) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A single dash marks an option only in "-h"; "-" or "-5" are plain words. Names are compared
    // whole, so "--timeout=500" is an unknown option.
    const bool isOption = !optionsEnded && arg.size() >= 2 && arg[0] == '-' &&
                          (arg[1] == '-' || arg == "-h");
    if (!isOption) {
      // `send 2 ATI AT+CSQ` gives the command "send" and the arguments "2", "ATI" and "AT+CSQ".
      // Options may stand between these words.
      if (options->command.empty())
        options->command = arg;
      else
        options->args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // The marker itself is not stored. Every later word is plain, even a second "--", so an
      // argument may begin with two dashes.
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      // Parsing goes on, so a faulty option further along still makes the whole line fail.
      options->help = true;
    } else if (arg == "--version") {
      options->version = true;
    } else if (arg == "--json") {
      options->json = true;
    } else if (arg == "--timestamps") {
      options->timestamps = true;
    } else if (arg == "--wait" && options->command == "pty") {
      // In `--wait 5000 pty 2 --wait` the first sets waitMs to 5000, as no command is known yet,
      // and the second sets this flag. In `pty --wait 5000` the number becomes an argument.
      options->waitForDevice = true;  // pty's own --wait is a flag
    } else if (!TakesValue(arg)) {
      *error = "unknown option " + arg;
      return false;
    } else if (i + 1 >= argc) {
      *error = arg + " needs a value";
      return false;
    } else if (!SetValue(arg, argv[++i], options, error)) {
      // The word after the option has been consumed as its value whatever it looks like:
      // `--capture --json` names a file "--json" and does not switch JSON on.
      return false;
    }
  }
  return true;
}

}  // namespace qerncli
