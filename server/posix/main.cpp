// qernsmgr-commmgr: the comm-manager daemon for Linux.
#include <csignal>
#include <cstdio>

#include "log.h"
#include "options.h"
#include "remote_check.h"
#include "remote_config.h"
#include "server.h"
#include "stderr_writer.h"

namespace {

// --check-config: the settings were read without fault; now the remotes.
int CheckConfig(const commmgr::Options& options,
                const commmgr::RemoteTables& remote) {
  if (options.configPath.empty())
    printf("settings: no config file, defaults and options\n");
  else
    printf("settings: %s: valid\n", options.configPath.c_str());
  for (const std::string& warning : remote.warnings)
    printf("warning: %s\n", warning.c_str());
  if (remote.remotes.empty()) return 0;
  signal(SIGPIPE, SIG_IGN);
  return commmgr::CheckRemoteReachability(remote.remotes, stdout) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  commmgr::UseStderrWriter();
  commmgr::Options options;
  commmgr::RemoteTables remote;
  commmgr::ReadRemoteTablesInto(&remote);
  std::string error;
  switch (commmgr::ParseOptions(argc, argv, &options, &error)) {
    case commmgr::ParseResult::kHelp:
      fputs(commmgr::UsageText().c_str(), stdout);
      return 0;
    case commmgr::ParseResult::kVersion:
      fputs(commmgr::VersionText().c_str(), stdout);
      return 0;
    case commmgr::ParseResult::kError:
      fprintf(stderr, "qernsmgr-commmgr: %s\nTry --help.\n", error.c_str());
      return 2;
    case commmgr::ParseResult::kRun:
      break;
  }
  if (options.checkConfig) return CheckConfig(options, remote);
  if (options.verbose) commmgr::SetLogLevel(commmgr::LogLevel::kDebug);
  if (!options.configPath.empty())
    LOG_INFO("settings from %s", options.configPath.c_str());
  for (const std::string& warning : remote.warnings)
    LOG_WARN("%s", warning.c_str());
  commmgr::Server server(options, std::move(remote.remotes));
  // SIGHUP reads the settings again; [[remote]] tables are taken at start.
  server.SetSettingsReader(
      [argc, argv](commmgr::Options* fresh, std::string* why) {
        return commmgr::ParseOptions(argc, argv, fresh, why) ==
               commmgr::ParseResult::kRun;
      });
  return server.Run();
}
