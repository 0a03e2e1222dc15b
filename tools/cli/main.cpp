// qernsmgr: lists, queries and talks to the AT-command ports served by the
// comm-manager, through the QERNSMgr library. See MainHelp().
#include <QERNSMgr.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_options.h"
#include "commands.h"
#include "console.h"
#include "pty_bridge.h"
#include "results.h"
#include "server_check.h"
#include "session.h"

#ifndef QERN_VERSION
#error "QERN_VERSION comes from the project's version in CMake"
#endif

namespace qerncli {
namespace {

// Only stores the signal number, since a handler may do little else safely; the commands poll the
// variable and do the cleanup themselves.
void OnStopSignal(int signal) { g_stopRequested = signal; }

// The error and where to look, not the whole help.
int Usage(const std::string& error, const std::string& command = "") {
  // A known command is named in the hint ("see qernsmgr send --help"); an unknown or missing one
  // gets the general "see qernsmgr --help". The temporary string behind c_str() lives until the
  // fprintf call is over.
  std::fprintf(
      stderr, "qernsmgr: %s\nsee qernsmgr %s--help\n", error.c_str(),
      IsCommand(command) && command != "help" ? (command + " ").c_str() : "");
  return kExitUsage;
}

// Arguments of the command, checked before the library is started.
int CheckArguments(const CliOptions& options, std::vector<int32_t>* ports) {
  const std::string& command = options.command;
  const std::vector<std::string>& args = options.args;
  // The number of leading arguments that the loop at the end parses as port numbers. It starts as
  // all of them, which suits state, term and monitor; send and pty lower it.
  size_t portArgs = args.size();
  if (command == "list" || command == "probe") {
    if (!args.empty()) return Usage(command + " takes no arguments", command);
  } else if (command == "state" || command == "term") {
    if (args.size() != 1) return Usage(command + " takes one PORT", command);
  } else if (command == "send") {
    if (args.size() < 2) return Usage("send takes PORT COMMAND...", command);
    portArgs = 1;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i].empty() || args[i].size() > kMaxCommandLength)
        return Usage("a command must have 1 to " +
                         std::to_string(kMaxCommandLength) + " characters",
                     command);
    }
  } else if (command == "pty") {
    if (args.size() != 1) return Usage("pty takes one PORT", command);
    portArgs = 0;  // a number or DEVICE:INTERFACE, resolved by the bridge
  } else if (command != "monitor") {
    // Monitor is the one command left and takes any number of arguments, none included, so it
    // needs no check of its own here.
    return Usage("unknown command " + command);
  }
  if (options.json && command == "term")
    return Usage("term has no --json", command);
  if ((options.timestamps || !options.captureFile.empty()) && command != "term")
    return Usage("--timestamps and --capture are options of term", command);
  // A ptyMode below 0 means that --mode was not given, so 0 itself counts as given.
  if ((!options.linkPath.empty() || options.ptyMode >= 0 ||
       !options.ptyGroup.empty()) &&
      command != "pty")
    return Usage("--link, --mode and --group are options of pty", command);
  for (size_t i = 0; i < portArgs; ++i) {
    int32_t port = 0;
    if (!ParsePort(args[i], &port))
      return Usage("not a port number: " + args[i], command);
    ports->push_back(port);
  }
  // Ports are counted as typed, so one given twice counts twice here, although the monitor later
  // keeps it once.
  if (ports->size() > kMaxWatchedPorts)
    return Usage("at most " + std::to_string(kMaxWatchedPorts) + " ports",
                 command);
  return kExitOk;
}

// Turns the probe's result into an exit code, where kExitOk means that the command may run. It
// also sets listKnown, which stays false when the server is up but could not list its ports.
int ReportServerState(ServerState state, const CliOptions& options,
                      Context* context) {
  switch (state) {
    case ServerState::kUp:
      context->listKnown = true;
      return kExitOk;
    case ServerState::kDown:
      std::fprintf(stderr, "qernsmgr: no server%s: %s",
                   options.waitMs > 0 ? " (waited for it)" : "",
                   DiagnoseNoServer().c_str());
      return kExitNoServer;
    case ServerState::kTimeout:
      std::fprintf(stderr, "qernsmgr: the server did not answer in time (%s)\n",
                   ResultText(QERNMGR_ERR_TIMEOUT).c_str());
      return kExitTimeout;
    case ServerState::kListFailed:
      // These two commands have nothing to show without the list, so for them the failure is
      // final.
      if (options.command == "list" || options.command == "probe") {
        std::fprintf(stderr,
                     "qernsmgr: the server could not list its ports (%s)\n",
                     ResultText(QERNMGR_ERR_FAILED).c_str());
        return kExitFailure;
      }
      return kExitOk;  // the server is there; ports are checked by it
  }
  return kExitFailure;
}

int RunCommand(const CliOptions& options, const std::vector<int32_t>& ports,
               const std::string& logDir) {
  // Declared before the context, which holds a reference to it, and so destroyed after it.
  Session session;
  int32_t started = session.Start(logDir);
  if (started != QERNMGR_SUCCESS) {
    std::fprintf(stderr,
                 "qernsmgr: cannot start the library with log "
                 "directory %s: %s\n",
                 logDir.c_str(), ResultText(started).c_str());
    return kExitFailure;
  }
  // The bridge branches off before the probe: it gets the session itself and no Context.
  if (options.command == "pty") return RunPty(session, options);
  Context context{session, options, PortList(), false};
  int code = ReportServerState(session.Probe(&context.list, options.waitMs),
                               options, &context);
  if (code != kExitOk) return code;
  const std::string& command = options.command;
  if (command == "list") return RunList(context);
  // CheckArguments has made sure that state, send and term come with one parsed port, so ports[0]
  // exists.
  if (command == "state") return RunState(context, ports[0]);
  if (command == "send") return RunSend(context, ports[0]);
  if (command == "probe") return RunProbe(context);
  if (command == "term") return RunTerm(context, ports[0]);
  return RunMonitor(context, ports);
}

// help, --help, --version: true when one of them was asked for.
bool AnswerInformation(const CliOptions& options, int* code) {
  // The version wins over help when both are asked for.
  if (options.version) {
    std::printf("qernsmgr %s\n", QERN_VERSION);
    *code = kExitOk;
    return true;
  }
  const bool helpCommand = options.command == "help";
  // A real command without --help is left for the caller to run, and *code stays untouched.
  if (!options.help && !helpCommand && !options.command.empty()) return false;
  if (options.command.empty() && !options.help) {
    *code = Usage("no command given");
    return true;
  }
  // Both "help send" and "send --help" give the topic "send"; a bare "help" or "--help" gives
  // "help".
  const std::string topic =
      helpCommand ? (options.args.empty() ? "help" : options.args[0])
                  : (options.command.empty() ? "help" : options.command);
  const std::string help = CommandHelp(topic);
  // An empty text means that the topic is unknown, which ends as a usage error.
  if (help.empty()) {
    *code = Usage("unknown command " + topic);
    return true;
  }
  std::fputs(help.c_str(), stdout);
  *code = kExitOk;
  return true;
}

int Main(int argc, char** argv) {
  CliOptions options;
  std::string error;
  if (!ParseCli(argc, argv, &options, &error))
    return Usage(error, options.command);
  int code = kExitOk;
  // Comes before the argument check, so that "send --help" works without a port.
  if (AnswerInformation(options, &code)) return code;
  std::vector<int32_t> ports;
  code = CheckArguments(options, &ports);
  if (code != kExitOk) return code;
  std::string logDir = options.logDir;
  // Called only without --log-dir, because it creates the default directory as a side effect. On
  // failure it returns "" and leaves the reason in error, which is printed next.
  if (logDir.empty()) logDir = DefaultLogDir(&error);
  if (logDir.empty()) {
    std::fprintf(stderr, "qernsmgr: %s\n", error.c_str());
    return kExitFailure;
  }
  if (!IsDirectory(logDir))
    return Usage("log directory " + logDir + " does not exist");
  IgnoreBrokenPipe();
  // Set before the library starts, so that a signal during the start or the probe is recorded too.
  // Until here the default action simply ends the process.
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  return RunCommand(options, ports, logDir);
}

}  // namespace
}  // namespace qerncli

int main(int argc, char** argv) { return qerncli::Main(argc, argv); }
