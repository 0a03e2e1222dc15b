/*
 * Holds the simulator's help text and turns the command line into option values. The parser walks
 * the arguments once from left to right, writes each recognised option straight into the caller's
 * structure and stops at the first mistake with a message. An option that is absent leaves its
 * field as the caller passed it in, and one given twice ends with the later value. The need for a
 * link directory is checked only after the walk.
 */
#include "sim_options.h"

#include <cstdlib>
#include <cstring>

#include "bounded_int.h"

namespace modemsim {

using qerncmdline::ParseBoundedInt;

// Adjacent literals join into one constant string, so the caller must not free the result. The
// defaults and ranges quoted here are typed by hand: a changed default in SimOptions or limit in
// ParseSimOptions has to be changed here too.
const char* SimUsage() {
  return "Usage: qernsmgr-modem-sim --link-dir DIR [options]\n"
         "\n"
         "Simulates USB modems on pseudo-terminals. Each device has four\n"
         "interfaces, linked in DIR under names like /dev/serial/by-id:\n"
         "  usb-Qern_Sim_Modem_SIM0001-if00-port0  diagnostics (swallows "
         "data)\n"
         "  usb-Qern_Sim_Modem_SIM0001-if01-port0  GPS (swallows data)\n"
         "  usb-Qern_Sim_Modem_SIM0001-if02-port0  AT commands\n"
         "  usb-Qern_Sim_Modem_SIM0001-if03-port0  modem (AT commands)\n"
         "The AT interfaces answer what SMS, network and terminal programs\n"
         "ask: AT, ATE0/ATE1, ATZ, ATI, AT+CGMI/CGMM/CGMR/CGSN, AT+CIMI,\n"
         "AT+CFUN, AT+CSCS, AT+CSQ, AT+CPIN?, AT+CPIN=\"PIN\", AT+CREG,\n"
         "AT+CGREG, AT+CEREG, AT+COPS, AT+CGATT, AT+CMEE, AT+CMGF, AT+CPMS,\n"
         "AT+CSCA?, AT+CMGL, AT+CMGR, AT+CMGD (one stored SMS on each SIM),\n"
         "ATD*99# (CONNECT: a data call whose far end sends back what it\n"
         "gets, until +++ after a second of silence; ATO, ATH), other ATD\n"
         "(NO CARRIER); anything else gives ERROR.\n"
         "\n"
         "Options:\n"
         "  --link-dir DIR       directory for the links (created when "
         "missing)\n"
         "  --devices N          number of devices, 1..16 (default 1)\n"
         "  --serial-base N      serial number of the first device "
         "(default 1: SIM0001)\n"
         "  --unsolicited SEC    every SEC seconds each AT interface in use "
         "sends\n"
         "                       \"+CSQ: <rssi>,99\" (default 0: never)\n"
         "  --control FIFO       create the named pipe FIFO and take commands "
         "from it,\n"
         "                       one per line: \"pullout [SERIAL]\", "
         "\"insert [SERIAL]\",\n"
         "                       \"status\", \"quit\" (no SERIAL: every "
         "device)\n"
         "  --sim-locked         SIMs start locked until AT+CPIN=\"PIN\"\n"
         "  --pin PIN            the SIM PIN (default 1234)\n"
         "  -h, --help           this text\n"
         "  --version            the version\n"
         "\n"
         "Signals: SIGUSR1 pulls every device out, SIGUSR2 plugs them back "
         "in,\n"
         "SIGINT/SIGTERM end the simulator (its links are removed).\n"
         "Runs in the foreground and logs to standard error.\n";
}

// Fields set before a mistake stay set, so a false result can leave the options half filled.
bool ParseSimOptions(int argc, char** argv, SimOptions* options,
                     std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Takes the argument after the current one and moves i onto it, so that the loop's own
    // increment steps past both. For "--devices 3" at positions 1 and 2, i becomes 2 here and 3 in
    // the loop. The next argument is taken as it stands: "--link-dir --help" names a directory
    // called "--help".
    auto value = [&](const char** out) {
      if (i + 1 >= argc) {
        *error = std::string(arg) + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    const char* text = nullptr;
    if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
      options->help = true;
    } else if (!strcmp(arg, "--version")) {
      options->version = true;
    } else if (!strcmp(arg, "--sim-locked")) {
      options->simLocked = true;
    } else if (!strcmp(arg, "--link-dir")) {
      if (!value(&text)) return false;
      options->linkDir = text;
    } else if (!strcmp(arg, "--control")) {
      if (!value(&text)) return false;
      options->controlFifo = text;
    } else if (!strcmp(arg, "--pin")) {
      if (!value(&text)) return false;
      options->pin = text;
      // The empty test is needed because find_first_not_of also returns npos for an empty string,
      // which would then pass as digits.
      if (options->pin.empty() ||
          options->pin.find_first_not_of("0123456789") != std::string::npos) {
        *error = "--pin takes digits only";
        return false;
      }
    } else if (!strcmp(arg, "--devices")) {
      if (!value(&text)) return false;
      if (!ParseBoundedInt(text, 1, 16, &options->devices)) {
        *error = "--devices takes a number from 1 to 16";
        return false;
      }
    } else if (!strcmp(arg, "--serial-base")) {
      if (!value(&text)) return false;
      if (!ParseBoundedInt(text, 0, 9000, &options->serialBase)) {
        *error = "--serial-base takes a number from 0 to 9000";
        return false;
      }
    } else if (!strcmp(arg, "--unsolicited")) {
      if (!value(&text)) return false;
      if (!ParseBoundedInt(text, 0, 3600, &options->unsolicitedSeconds)) {
        *error = "--unsolicited takes seconds from 0 to 3600";
        return false;
      }
    } else {
      *error = std::string("unknown option ") + arg;
      return false;
    }
  }
  // Waits until the loop is done because --link-dir may come anywhere on the line. --help or
  // --version lifts this requirement only; an unknown option beside them has already failed above.
  if (!options->help && !options->version && options->linkDir.empty()) {
    *error = "--link-dir is required";
    return false;
  }
  return true;
}

}  // namespace modemsim
