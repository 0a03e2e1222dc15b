// The discovery backends the settings ask for.
#pragma once

#include <memory>
#include <vector>

#include "discovery.h"
#include "epoll_loop.h"
#include "options.h"

namespace commmgr {

// One watch-dir backend per directory, then udev when asked for (udev with
// the claim patterns of `options`), watched on `loop`.
std::vector<std::unique_ptr<DiscoveryBackend>> MakeBackends(
    const Options& options, EpollLoop& loop);

}  // namespace commmgr
