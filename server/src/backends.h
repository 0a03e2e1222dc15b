// The discovery backends the settings ask for.
#pragma once

#include <memory>
#include <vector>

#include "discovery.h"
#include "options.h"

namespace commmgr {

// One watch-dir backend per directory, then udev when asked for; each with
// the ignore patterns (and udev with the claim patterns) of `options`.
std::vector<std::unique_ptr<DiscoveryBackend>> MakeBackends(
    const Options& options);

}  // namespace commmgr
