/*
 * Builds the discovery backends from the options, directories in their given order and udev last,
 * each with the loop's address; the list may be empty.
 */
#include "backends.h"

#include "udev_backend.h"
#include "watch_dir_backend.h"

namespace commmgr {

std::vector<std::unique_ptr<DiscoveryBackend>> MakeBackends(
    const Options& options, EpollLoop& loop) {
  std::vector<std::unique_ptr<DiscoveryBackend>> backends;
  for (const std::string& dir : options.watchDirs)
    backends.push_back(std::make_unique<WatchDirBackend>(dir, &loop));
  if (options.useUdev)
    backends.push_back(
        std::make_unique<UdevBackend>(options.claimPatterns, &loop));
  return backends;
}

}  // namespace commmgr
