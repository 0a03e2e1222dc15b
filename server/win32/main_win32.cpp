// qernsmgr-commmgr.exe: the comm-manager for Windows. Runs as a service
// (installed with --install) or in a console (--console).
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "com_port_win32.h"
#include "iocp_loop_win32.h"
#include "log/log_file.h"
#include "pipe_server_win32.h"
#include "protocol/wire_words.h"
#include "service_win32.h"
#include "win_config.h"
#include "win_server.h"

namespace commmgr {
namespace {

struct CommandLine {
  bool console = false;
  bool service = false;
  bool install = false;
  bool uninstall = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
  std::string config;   // "": %ProgramData%\QERNSMgr\commmgr.conf
  std::string logFile;  // "": %ProgramData%\QERNSMgr\commmgr.log
};

const char kUsage[] =
    "usage: qernsmgr-commmgr.exe --console | --install | --uninstall\n"
    "          [--config FILE] [--log-file FILE] [--verbose]\n"
    "  --console    serve in this console until Ctrl+C\n"
    "  --install    install the service (started at boot, restarted when it "
    "fails)\n"
    "  --uninstall  stop and remove the service\n"
    "  --config     settings file (default %ProgramData%\\QERNSMgr\\"
    "commmgr.conf)\n"
    "  --log-file   log file (default %ProgramData%\\QERNSMgr\\commmgr.log)\n";

bool ParseCommandLine(int argc, char** argv, CommandLine* line,
                      std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    if (arg == "--console")
      line->console = true;
    else if (arg == "--service")
      line->service = true;
    else if (arg == "--install")
      line->install = true;
    else if (arg == "--uninstall")
      line->uninstall = true;
    else if (arg == "--verbose" || arg == "-v")
      line->verbose = true;
    else if (arg == "--help" || arg == "-h")
      line->help = true;
    else if (arg == "--version")
      line->version = true;
    else if (arg == "--config") {
      if (!value(&line->config)) return false;
    } else if (arg == "--log-file") {
      if (!value(&line->logFile)) return false;
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  const int modes =
      line->console + line->service + line->install + line->uninstall;
  if (!line->help && !line->version && modes != 1) {
    *error = "give one of --console, --install, --uninstall";
    return false;
  }
  return true;
}

std::string DataDir() {
  // %ProgramData% (set for services too); its usual place otherwise.
  char path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA("ProgramData", path, sizeof path);
  const std::string base =
      n > 0 && n < sizeof path ? std::string(path, n) : "C:\\ProgramData";
  return base + "\\QERNSMgr";
}

// The log: the library's bounded, rotating file, and the console too.
class ServerLog {
 public:
  ServerLog(const std::string& path, bool console, bool verbose)
      : m_console(console), m_verbose(verbose) {
    m_ok = m_file.SetLogPath(path.c_str(), true);
  }
  bool ok() const { return m_ok; }
  void Write(WinLogLevel level, const std::string& line) {
    if (level == WinLogLevel::kDebug && !m_verbose) return;
    const char* tag = level == WinLogLevel::kWarn    ? "warning: "
                      : level == WinLogLevel::kDebug ? "debug: "
                                                     : "";
    const std::string text = tag + line;
    m_file.WriteLine(
        level == WinLogLevel::kError ? LOG_LEVEL_ERROR : LOG_LEVEL_INFO,
        text.c_str());
    if (m_console) {
      std::fprintf(stderr, "qernsmgr-commmgr: %s\n", text.c_str());
      std::fflush(stderr);
    }
  }

 private:
  CLogFile m_file;
  bool m_console;
  bool m_verbose;
  bool m_ok = false;
};

IocpLoop* g_consoleLoop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (!g_consoleLoop) return FALSE;
  g_consoleLoop->RaiseStopSignal(event == CTRL_C_EVENT ? "Interrupt"
                                                       : "Terminated");
  return TRUE;
}

bool ReadConfig(const std::string& path, bool mustExist, WinConfig* config,
                std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (!mustExist) return true;
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  if (!ParseWinConfig(text.str(), config, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Serves until a stop signal; `started` is told once the pipe is up.
int Serve(const CommandLine& line, IocpLoop& loop,
          const std::function<void()>& started) {
  const std::string dir = DataDir();
  CreateDirectoryA(dir.c_str(), nullptr);
  WinConfig config;
  std::string error;
  const bool ownConfig = !line.config.empty();
  const std::string configPath =
      ownConfig ? line.config : dir + "\\commmgr.conf";
  const bool configOk = ReadConfig(configPath, ownConfig, &config, &error);
  ServerLog log(line.logFile.empty() ? dir + "\\commmgr.log" : line.logFile,
                line.console, line.verbose || config.verbose);
  auto write = [&log](WinLogLevel level, const std::string& text) {
    log.Write(level, text);
  };
  if (!configOk) {
    write(WinLogLevel::kError, error);
    return 1;
  }
  if (!loop.ok()) {
    write(WinLogLevel::kError,
          "CreateIoCompletionPort failed: " + SystemErrorText(GetLastError()));
    return 1;
  }
  ComPortOpener opener(loop);
  WinServerSettings settings;
  settings.baud = config.baud;
  WinServer server(loop, opener, settings, write);
  DeviceListBackend list(config.devices, ComPortPresent);
  list.Start(&error);
  server.AddBackend(&list, true);
  PipeListener listener(loop);
  if (!listener.Open(
          QERN_PIPE_NAME, config.pipeUsers,
          [&server](PipeClient client) {
            server.AdoptClient(std::move(client.link),
                               std::move(client.identity));
          },
          &error)) {
    write(WinLogLevel::kError, error);
    return 1;
  }
  listener.SetErrorCallback(
      [&write](const std::string& text) { write(WinLogLevel::kError, text); });
  LoopHandle stop = loop.OnStopSignal([&](const std::string& name) {
    write(WinLogLevel::kInfo, "caught " + name + ", stopping");
    loop.Stop();
  });
  write(WinLogLevel::kInfo,
        "serving " + listener.path() + " (" + listener.sddl() + ")");
  if (started) started();
  loop.Run();
  // No new connections first, then ports, then clients.
  listener.Close();
  server.Shutdown();
  write(WinLogLevel::kInfo, "stopped");
  return 0;
}

}  // namespace
}  // namespace commmgr

int main(int argc, char** argv) {
  using namespace commmgr;
  CommandLine line;
  std::string error;
  if (!ParseCommandLine(argc, argv, &line, &error)) {
    std::fprintf(stderr, "qernsmgr-commmgr: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (line.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (line.version) {
    std::printf("qernsmgr-commmgr %s\n", QERN_VERSION);
    return 0;
  }
  if (line.install)
    return InstallService(&error)
               ? 0
               : (std::fprintf(stderr, "qernsmgr-commmgr: %s\n", error.c_str()),
                  1);
  if (line.uninstall)
    return UninstallService(&error)
               ? 0
               : (std::fprintf(stderr, "qernsmgr-commmgr: %s\n", error.c_str()),
                  1);
  if (line.service)
    return RunService(
        [line](IocpLoop& loop, const std::function<void()>& started) {
          return Serve(line, loop, started);
        });
  IocpLoop loop;
  g_consoleLoop = &loop;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  const int status = Serve(line, loop, nullptr);
  g_consoleLoop = nullptr;
  return status;
}
