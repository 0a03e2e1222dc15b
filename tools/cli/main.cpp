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
#include "results.h"
#include "session.h"

namespace qerncli {
namespace {

void OnStopSignal(int) { g_stopRequested = 1; }

int Usage(const std::string& error, const char* help) {
  std::fprintf(stderr, "qernsmgr: %s\n\n%s", error.c_str(), help);
  return kExitUsage;
}

// Arguments of the command, checked before the library is started.
int CheckArguments(const CliOptions& options, std::vector<int32_t>* ports) {
  const std::string& command = options.command;
  const char* help = CommandHelp(command);
  const std::vector<std::string>& args = options.args;
  size_t portArgs = args.size();
  if (command == "list") {
    if (!args.empty()) return Usage("list takes no arguments", help);
  } else if (command == "state" || command == "term") {
    if (args.size() != 1) return Usage(command + " takes one PORT", help);
  } else if (command == "send") {
    if (args.size() < 2) return Usage("send takes PORT COMMAND...", help);
    portArgs = 1;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i].empty() || args[i].size() > kMaxCommandLength)
        return Usage("a command must have 1 to " +
                         std::to_string(kMaxCommandLength) + " characters",
                     help);
    }
  } else if (command != "monitor") {
    return Usage("unknown command " + command, MainHelp());
  }
  for (size_t i = 0; i < portArgs; ++i) {
    int32_t port = 0;
    if (!ParsePort(args[i], &port))
      return Usage("not a port number: " + args[i], help);
    ports->push_back(port);
  }
  if (ports->size() > kMaxWatchedPorts)
    return Usage("at most " + std::to_string(kMaxWatchedPorts) + " ports",
                 help);
  return kExitOk;
}

int ReportServerState(ServerState state, const CliOptions& options,
                      Context* context) {
  switch (state) {
    case ServerState::kUp:
      context->listKnown = true;
      return kExitOk;
    case ServerState::kDown:
      std::fprintf(stderr,
                   "qernsmgr: no server: the comm-manager is not running or "
                   "not reachable%s\n",
                   options.waitMs > 0 ? " (waited for it)" : "");
      return kExitNoServer;
    case ServerState::kTimeout:
      std::fprintf(stderr, "qernsmgr: the server did not answer in time (%s)\n",
                   ResultText(QERNMGR_ERR_TIMEOUT).c_str());
      return kExitTimeout;
    case ServerState::kListFailed:
      if (options.command == "list") {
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
  Session session;
  int32_t started = session.Start(logDir);
  if (started != QERNMGR_SUCCESS) {
    std::fprintf(stderr,
                 "qernsmgr: cannot start the library with log "
                 "directory %s: %s\n",
                 logDir.c_str(), ResultText(started).c_str());
    return kExitFailure;
  }
  Context context{session, options, PortList(), false};
  int code = ReportServerState(session.Probe(&context.list, options.waitMs),
                               options, &context);
  if (code != kExitOk) return code;
  const std::string& command = options.command;
  if (command == "list") return RunList(context);
  if (command == "state") return RunState(context, ports[0]);
  if (command == "send") return RunSend(context, ports[0]);
  if (command == "term") return RunTerm(context, ports[0]);
  return RunMonitor(context, ports);
}

int Main(int argc, char** argv) {
  CliOptions options;
  std::string error;
  if (!ParseCli(argc, argv, &options, &error)) return Usage(error, MainHelp());
  if (options.command.empty() || options.command == "help") {
    const char* help =
        options.args.empty() ? MainHelp() : CommandHelp(options.args[0]);
    if (!help) return Usage("unknown command " + options.args[0], MainHelp());
    std::fputs(help, stdout);
    return options.command.empty() && !options.help ? kExitUsage : kExitOk;
  }
  if (options.help) {
    const char* help = CommandHelp(options.command);
    if (!help) return Usage("unknown command " + options.command, MainHelp());
    std::fputs(help, stdout);
    return kExitOk;
  }
  std::vector<int32_t> ports;
  int code = CheckArguments(options, &ports);
  if (code != kExitOk) return code;
  std::string logDir = options.logDir;
  if (logDir.empty()) logDir = DefaultLogDir(&error);
  if (logDir.empty()) {
    std::fprintf(stderr, "qernsmgr: %s\n", error.c_str());
    return kExitFailure;
  }
  if (!IsDirectory(logDir)) {
    std::fprintf(stderr, "qernsmgr: log directory %s does not exist\n",
                 logDir.c_str());
    return kExitUsage;
  }
  IgnoreBrokenPipe();
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  return RunCommand(options, ports, logDir);
}

}  // namespace
}  // namespace qerncli

int main(int argc, char** argv) { return qerncli::Main(argc, argv); }
