// cpp_example.cpp - QERNSMgr.hpp in one page.
//
// Usage: qernsmgr-cpp-example [LOG_DIR [PORT [COMMAND]]]
// Logs to LOG_DIR, or to the per-user directory $XDG_STATE_HOME/qernsmgr
// (else ~/.local/state/qernsmgr; Windows: %LOCALAPPDATA%\qernsmgr),
// created when missing. Lists the ports; sends COMMAND (default "ATI") to
// PORT, or, without PORT, first "AT" to each free port in turn until one
// answers (a device may have several ports, and only some speak AT); prints
// the answer's lines and its final result. Ends 0 when the command got OK.
#include <QERNSMgr.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

// $XDG_STATE_HOME/qernsmgr, ~/.local/state/qernsmgr, or (Windows, where
// neither is set) %LOCALAPPDATA%\qernsmgr.
std::filesystem::path UserLogDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/')
    return std::filesystem::path(state) / "qernsmgr";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "state" / "qernsmgr";
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && local[0] != '\0')
    return std::filesystem::path(local) / "qernsmgr";
  return {};
}

// The first free port that answers "AT" within a second, -1 when none.
int32_t FindAtPort(qernsmgr::Session& session) {
  for (const qernsmgr::PortInfo& info : session.Ports()) {
    if (!info.Free() || session.Open(info.port)) continue;
    const qernsmgr::CommandResult answer =
        session.Command(info.port, "AT", std::chrono::milliseconds(1000));
    if (answer.Ok()) return info.port;  // left open for the command
    std::cout << "no answer from port " << info.port << "\n";
    session.Close(info.port);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path logDir = argc > 1 ? argv[1] : UserLogDir();
  std::error_code made;
  if (argc < 2 && !logDir.empty() &&
      std::filesystem::create_directories(logDir, made))
    std::filesystem::permissions(logDir, std::filesystem::perms::owner_all,
                                 made);  // private to the user
  if (logDir.empty() || made) {
    std::cerr << "usage: " << argv[0]
              << " [LOG_DIR [PORT [COMMAND]]] (no per-user log directory)\n";
    return 2;
  }
  try {
    qernsmgr::Session session(logDir.string());  // Init ... Release
    session.OnDeviceState([](int32_t state) {    // on a library thread
      std::cout << "device state: " << QERNMGR_ResultText(state) << std::endl;
    });
    for (const qernsmgr::PortInfo& info : session.Ports())
      std::cout << "port " << info.port << ": " << info.path << " ("
                << info.device << ")" << (info.Free() ? "" : " (in use)")
                << "\n";
    int32_t port = -1;
    if (argc > 2) {
      port = std::atoi(argv[2]);
      if (qernsmgr::Status status = session.Open(port)) {
        // e.g. "operation failed: FAILED: /dev/ttyUSB2 is held by another
        // program (pid 1234 picocom)"
        std::cout << "open port " << port << ": " << status.message() << "\n";
        return 1;
      }
    } else if ((port = FindAtPort(session)) < 0) {
      std::cout << "no port answered\n";
      return 1;
    }
    const qernsmgr::CommandResult answer =
        session.Command(port, argc > 3 ? argv[3] : "ATI");
    for (const std::string& line : answer.lines) std::cout << line << "\n";
    std::cout << (answer.error ? answer.error.message() : answer.final) << "\n";
    session.Close(port);
    return answer.Ok() ? 0 : 1;
  } catch (const std::system_error& error) {
    std::cout << error.what() << "\n";
    return 1;
  }
}
