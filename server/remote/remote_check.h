// --check-config for [[remote]] tables: every port tried once, at the
// same time, each within its connect time-out.
#pragma once

#include <cstdio>
#include <vector>

#include "remote_config.h"

namespace commmgr {

// Prints "remote NAME port N (HOST:PORT): reachable" or "...: cannot reach
// HOST:PORT: why" per port to `out`. True when every port answered.
bool CheckRemoteReachability(const std::vector<RemoteDeviceConfig>& remotes,
                             FILE* out);

}  // namespace commmgr
