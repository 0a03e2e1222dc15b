/*
 * Runs the server as a Windows service, and registers or removes it with the service control
 * manager. RunService stores the body and hands the process to the dispatcher, which calls
 * ServiceMain on a thread of its own. ServiceMain reports each state through Report and runs the
 * body on a loop it owns. OnControl turns a stop or shutdown into a stop signal on that loop, so
 * the body returns by itself and ServiceMain reports the end. These functions share g_service;
 * InstallService and UninstallService do not use it.
 */
#include "service_win32.h"

#include "com_port_win32.h"
#include "windows_base_win32.h"

namespace commmgr {
namespace {

constexpr DWORD kStopWaitMs = 10000;
constexpr DWORD kRestartDelayMs = 5000;

struct ServiceState {
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  IocpLoop* loop = nullptr;
  std::function<int(IocpLoop&, const std::function<void()>&)> serve;
  int exitCode = 0;
};
ServiceState g_service;

void Report(DWORD state, DWORD exitCode = NO_ERROR) {
  g_service.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_service.status.dwCurrentState = state;
  g_service.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
                               : 0;
  // The SCM reads the specific code only beside ERROR_SERVICE_SPECIFIC_ERROR: exit code 3 sets
  // that pair, and 0 reports NO_ERROR for a plain end.
  g_service.status.dwWin32ExitCode =
      exitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  g_service.status.dwServiceSpecificExitCode = exitCode;
  g_service.status.dwWaitHint = state == SERVICE_RUNNING ? 0 : kStopWaitMs;
  SetServiceStatus(g_service.handle, &g_service.status);
}

// Runs on the dispatcher's thread, not on ServiceMain's. It signals the loop and returns, because
// waiting here for the body would hold up the SCM.
DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      if (g_service.loop)
        g_service.loop->RaiseStopSignal(control == SERVICE_CONTROL_STOP
                                            ? "service stop"
                                            : "system shutdown");
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, char**) {
  g_service.handle = RegisterServiceCtrlHandlerExA(
      const_cast<char*>(kServiceName), OnControl, nullptr);
  // Without a handle no state can be reported, so the body is not run at all.
  if (!g_service.handle) return;
  Report(SERVICE_START_PENDING);
  IocpLoop loop;
  g_service.loop = &loop;
  g_service.exitCode = g_service.serve(loop, [] { Report(SERVICE_RUNNING); });
  g_service.loop = nullptr;
  // Reported last: the dispatcher may return to RunService once the service counts as stopped, and
  // RunService then reads exitCode.
  Report(SERVICE_STOPPED, static_cast<DWORD>(g_service.exitCode));
}

std::string Failed(const char* what) {
  return std::string(what) + " failed: " + SystemErrorText(GetLastError());
}

}  // namespace

int RunService(
    std::function<int(IocpLoop&, const std::function<void()>&)> serve) {
  g_service.serve = std::move(serve);
  SERVICE_TABLE_ENTRYA table[] = {
      {const_cast<char*>(kServiceName), ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped. It fails at once in a process the SCM did not start,
  // such as one run from a console, and the result is then 1.
  if (!StartServiceCtrlDispatcherA(table)) return 1;
  return g_service.exitCode;
}

bool InstallService(std::string* error) {
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  // A path that does not fit is cut and the buffer size returned, so n == MAX_PATH must not be
  // registered as a command.
  if (n == 0 || n >= sizeof exe) {
    *error = Failed("GetModuleFileName");
    return false;
  }
  // Quoted: a path with spaces must not be read as a shorter program.
  const std::string command = "\"" + std::string(exe) + "\" --service";
  SC_HANDLE manager =
      OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!manager) {
    *error = Failed("OpenSCManager");
    return false;
  }
  SC_HANDLE service = CreateServiceA(
      manager, kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
      command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!service) {
    *error = Failed("CreateService");
    // Closed after the error text is built, since another API call may change what GetLastError
    // returns.
    CloseServiceHandle(manager);
    return false;
  }
  SERVICE_DESCRIPTIONA description{const_cast<char*>(
      "Owns the modems' COM ports and serves QERNSMgr.dll clients")};
  ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description);
  // Restarted after a failure, three times, then after a day.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, kRestartDelayMs},
                          {SC_ACTION_RESTART, kRestartDelayMs},
                          {SC_ACTION_RESTART, kRestartDelayMs}};
  SERVICE_FAILURE_ACTIONSA failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  // Started now too: the modems are served without a reboot.
  const bool started = StartServiceA(service, 0, nullptr) != FALSE ||
                       GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
  if (!started) *error = Failed("StartService");
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return started;
}

bool UninstallService(std::string* error) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    *error = Failed("OpenSCManager");
    return false;
  }
  SC_HANDLE service = OpenServiceA(
      manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!service) {
    const bool absent = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    if (!absent) *error = Failed("OpenService");
    CloseServiceHandle(manager);
    return absent;  // nothing to remove
  }
  SERVICE_STATUS status{};
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    // Stopped first: its ports are closed and its clients told.
    const DWORD until = GetTickCount() + kStopWaitMs;
    // The signed difference survives the tick counter's wrap: from 0xFFFFFF00, until becomes
    // 0x2610, and the subtraction still gives 10000.
    while (QueryServiceStatus(service, &status) &&
           status.dwCurrentState != SERVICE_STOPPED &&
           static_cast<LONG>(until - GetTickCount()) > 0)
      Sleep(100);
  }
  // The SCM removes the entry once the service has stopped and its handles are closed, so a wait
  // that ran out does not keep it from being marked.
  const bool deleted = DeleteService(service) != FALSE;
  if (!deleted) *error = Failed("DeleteService");
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return deleted;
}

}  // namespace commmgr
