// The Windows service: installing it with the service control manager
// (started at boot, restarted when it fails), removing it (stopped
// first), and running under the SCM with stop and shutdown handled.
#pragma once

#include <functional>
#include <string>

#include "iocp_loop_win32.h"

namespace commmgr {

constexpr char kServiceName[] = "QERNSMgrCommMgr";
constexpr char kServiceDisplayName[] = "QERNSMgr comm-manager";

// Installs the service (this program with --service) and starts it.
bool InstallService(std::string* error);
bool UninstallService(std::string* error);
// Runs `serve` as the service's body; it calls `started` once it serves.
int RunService(
    std::function<int(IocpLoop&, const std::function<void()>&)> serve);

}  // namespace commmgr
