// qernsmgr-commmgr: the comm-manager daemon for Linux.
#include <cstdio>

#include "log.h"
#include "options.h"
#include "server.h"
#include "stderr_writer.h"

// Exit status 2 marks a command line that was refused, apart from the 1 that Run() gives when
// setup fails. Help and version go to stdout and end before a Server exists.
int main(int argc, char** argv) {
  commmgr::UseStderrWriter();
  commmgr::Options options;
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
  // Set before the Server is built, so that debug lines from its construction and setup are not
  // dropped.
  if (options.verbose) commmgr::SetLogLevel(commmgr::LogLevel::kDebug);
  if (!options.configPath.empty())
    LOG_INFO("settings from %s", options.configPath.c_str());
  commmgr::Server server(options);
  return server.Run();
}
