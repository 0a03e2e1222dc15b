// qernsmgr-commmgr.exe: the comm-manager for Windows. Runs as a service
// (installed with --install) or in a console (--console).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com_port_win32.h"
#include "comm_manager.h"
#include "file_trust_win32.h"
#include "iocp_loop_win32.h"
#include "log.h"
#include "log/log_file.h"
#include "pipe_server_win32.h"
#include "protocol/wire_words.h"
#include "service_win32.h"
#include "setupapi_backend_win32.h"
#include "win_config.h"
#include "windows_base_win32.h"

namespace commmgr {
namespace {

// At most one of the four mode flags may be set, and exactly one is needed unless help or version
// is asked for. ParseCommandLine enforces this, so main can test the flags one after another.
struct ServerCommandLine {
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
    "  --install    install the service and start it (started at boot, "
    "restarted when it fails)\n"
    "  --uninstall  stop and remove the service\n"
    "  --config     settings file (default %ProgramData%\\QERNSMgr\\"
    "commmgr.conf)\n"
    "  --log-file   log file (default %ProgramData%\\QERNSMgr\\commmgr.log)\n";

// Stops at the first bad argument with `error` set; `line` may then be partly filled. When
// --config or --log-file is repeated, the last value wins.
bool ParseCommandLine(int argc, char** argv, ServerCommandLine* line,
                      std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and moves `i` past it, so the loop does not
    // read it again as an option. The value is not looked at: "--config --verbose" names a file
    // called --verbose.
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
  // Each bool adds 0 or 1: "--console --install" gives 2 and no mode at all gives 0, and both are
  // refused. --service counts too, though the usage text and this error leave it out.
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
  // On success n is the length without the final zero. When the value does not fit, n is the size
  // needed, which is more than the buffer, so that case falls back just as an unset variable (0)
  // does.
  const DWORD n = GetEnvironmentVariableA("ProgramData", path, sizeof path);
  const std::string base =
      n > 0 && n < sizeof path ? std::string(path, n) : "C:\\ProgramData";
  return base + "\\QERNSMgr";
}

// The log: the library's bounded, rotating file (8 MB, then
// commmgr.log.1), and the console too when there is one.
class FileLogSink : public LogSink {
 public:
  FileLogSink(const std::string& path, bool console) : m_console(console) {
    m_ok = m_file.SetLogPath(path.c_str(), true);
  }
  bool ok() const { return m_ok; }
  // The file stamps each line itself: the core hands lines over as to a
  // journal ("<3>ERROR text"), and the priority picks the file's level.
  bool journal() const override { return true; }
  // Turns a line from the core into the file's form: "<3>ERROR no port\n" is written as "no port"
  // at error level.
  void Push(std::string line) override {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    int32_t level = LOG_LEVEL_INFO;
    if (line.size() > 3 && line[0] == '<' && line[2] == '>') {
      // Lower priorities are graver, as in syslog: 0 to 3 become errors, while 4 and up stay at
      // the info level set above.
      if (line[1] <= '3') level = LOG_LEVEL_ERROR;
      line.erase(0, 3);
    }
    // "ERROR" and "INFO" say what the file's level says already.
    for (const char* word : {"ERROR", "INFO"})
      if (line.rfind(word, 0) == 0) {
        line.erase(0, std::strlen(word));
        // When only spaces are left, find_first_not_of returns npos and erase empties the line.
        line.erase(0, line.find_first_not_of(' '));
      }
    // One lock covers the file and stderr, so lines pushed by several threads keep the same order
    // in both. The trimming above works on this call's own copy and needs no lock.
    std::lock_guard<std::mutex> hold(m_lock);
    m_file.WriteLine(level, line.data(), line.size());
    if (m_console) {
      std::fprintf(stderr, "qernsmgr-commmgr: %s\n", line.c_str());
      std::fflush(stderr);
    }
  }

 private:
  std::mutex m_lock;
  CLogFile m_file;
  bool m_console;
  bool m_ok = false;
};

// The control handler is given nothing but an event code, so it finds the loop here. Set only
// while main serves in console mode.
IocpLoop* g_consoleLoop = nullptr;

// Windows calls this on a thread of its own, so it only raises the signal and leaves the shutdown
// to the loop thread. TRUE marks the event as handled; with FALSE the default handler would end
// the process on Ctrl+C before Serve could stop in order.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (!g_consoleLoop) return FALSE;
  g_consoleLoop->RaiseStopSignal(event == CTRL_C_EVENT ? "Interrupt"
                                                       : "Terminated");
  return TRUE;
}

constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr char kSingleServerMutex[] = "Global\\QERNSMgr comm-manager";

// A file whose attributes cannot be read counts as missing. That is an error only with mustExist;
// otherwise the result is true and the options stay as they were.
bool ReadConfig(const std::string& path, bool mustExist, Options* options,
                WinSettings* windows, std::string* error) {
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (!mustExist) return true;
    *error = "cannot read " + path + ": " + SystemErrorText(GetLastError());
    return false;
  }
  // Who may use the modems is decided here: only a file that nobody but
  // an administrator (or this server's account) can change is read.
  if (!TrustedSettingsFile(path, error)) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read " + path;
    return false;
  }
  // Asks for one byte more than the limit: 1,048,577 bytes read means the file is too large, while
  // exactly 1,048,576 still pass. gcount gives the real length of a shorter file.
  std::string text(kMaxConfigBytes + 1, '\0');
  file.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(file.gcount()));
  if (text.size() > kMaxConfigBytes) {
    *error = path + ": larger than 1 MiB";
    return false;
  }
  options->configPath = path;
  return ApplyWinConfigText(text, path, options, windows, error);
}

// Serves until a stop signal; `started` is told once the pipe is up.
int Serve(const ServerCommandLine& line, IocpLoop& loop,
          const std::function<void()>& started) {
  const std::string dir = DataDir();
  std::string folderError;
  const bool folderMade = MakeDataFolder(dir, &folderError);
  // Static, so another Serve in the same process keeps the first sink, with the log path and
  // console flag it was made with.
  static FileLogSink* sink = nullptr;
  if (!sink) {
    // Lives to the process's end, as the core's log wants it.
    sink = new FileLogSink(
        line.logFile.empty() ? dir + "\\commmgr.log" : line.logFile,
        line.console);
    SetLogSink(sink);
  }
  // Held back until now because the folder must be made before the log that lives in it by
  // default, and the warning needs the log.
  if (!folderMade) LOG_WARN("%s", folderError.c_str());
  Options options;
  WinSettings windows;
  std::string error;
  // A file named with --config must exist; the default one may be absent.
  const bool ownConfig = !line.config.empty();
  if (!ReadConfig(ownConfig ? line.config : dir + "\\commmgr.conf", ownConfig,
                  &options, &windows, &error)) {
    LOG_ERROR("%s", error.c_str());
    FlushLog(1000);
    return 1;
  }
  // Applied after the file is read, so --verbose can switch the debug level on but never off.
  if (line.verbose) options.verbose = true;
  if (options.verbose) SetLogLevel(LogLevel::kDebug);
  if (!options.configPath.empty())
    LOG_INFO("settings from %s", options.configPath.c_str());
  if (!loop.ok()) {
    LOG_ERROR("CreateIoCompletionPort failed: %s",
              SystemErrorText(GetLastError()).c_str());
    return 1;
  }
  ComPortOpener opener(loop);
  // Windows cannot name the program that holds a COM port.
  NoHolderFinder holders;
  CommManager manager(options, loop, holders, opener);
  if (windows.setupApi)
    manager.AddBackend(std::make_unique<SetupApiBackend>(loop));
  if (!windows.devices.empty())
    manager.AddBackend(
        std::make_unique<DeviceListBackend>(windows.devices, ComPortPresent));
  if (!manager.Start(&error)) {
    LOG_ERROR("%s", error.c_str());
    return 1;
  }
  // One server per machine. The pipe's first instance also says so
  // (FILE_FLAG_FIRST_PIPE_INSTANCE), but Wine does not enforce that flag.
  HANDLE single = CreateMutexA(nullptr, FALSE, kSingleServerMutex);
  // CreateMutexA gives a valid handle even when the name exists, so GetLastError must be read
  // before another call changes it, and our handle is closed again. From here on the manager is
  // running and each failure must stop it.
  if (!single || GetLastError() == ERROR_ALREADY_EXISTS) {
    LOG_ERROR("cannot serve: the name is taken (another server running?)");
    if (single) CloseHandle(single);
    manager.Stop();
    return 1;
  }
  // Declared after the manager because its callback refers to it: locals are destroyed in reverse
  // order, so the listener goes first.
  PipeListener listener(loop);
  std::vector<std::string> allowed;
  if (!options.socketGroup.empty()) allowed.push_back(options.socketGroup);
  if (!listener.Open(
          QERN_PIPE_NAME, allowed,
          [&manager](PipeClient client) {
            size_t count = 0;
            // Returning without Adopt destroys the client, and its link closes the pipe.
            if (manager.AtClientLimit(&count)) {
              LOG_WARN("client refused: %s: already %zu clients",
                       client.identity.who.c_str(), count);
              return;
            }
            manager.Adopt(std::move(client.link), std::move(client.identity));
          },
          &error)) {
    LOG_ERROR("%s", error.c_str());
    manager.Stop();
    CloseHandle(single);
    return 1;
  }
  listener.SetErrorCallback(
      [](const std::string& text) { LOG_ERROR("%s", text.c_str()); });
  LoopHandle stop = loop.OnStopSignal([&loop](const std::string& name) {
    LOG_INFO("caught %s, stopping", name.c_str());
    loop.Stop();
  });
  LOG_INFO("serving %s (%s)", listener.path().c_str(), listener.sddl().c_str());
  // Empty in console mode. It must come before Run, which does not return until the loop is
  // stopped.
  if (started) started();
  loop.Run();
  // No new connections first: a client that reconnects at once must not
  // reach a server that is going away.
  listener.Close();
  manager.Stop();
  CloseHandle(single);
  LOG_INFO("stopped");
  FlushLog(1000);
  return 0;
}

}  // namespace
}  // namespace commmgr

// Exit status 2 means a bad command line; a failed install, uninstall or console run gives 1. Help
// and version are tested first, so they win over a mode given with them.
int main(int argc, char** argv) {
  using namespace commmgr;
  ServerCommandLine line;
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
  // The lambda holds its own copy of the command line and serves on the loop that RunService
  // passes in.
  if (line.service)
    return RunService(
        [line](IocpLoop& loop, const std::function<void()>& started) {
          return Serve(line, loop, started);
        });
  IocpLoop loop;
  // Set before the handler is registered, so a Ctrl+C during start-up already finds the loop.
  g_consoleLoop = &loop;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  const int status = Serve(line, loop, nullptr);
  g_consoleLoop = nullptr;
  return status;
}
