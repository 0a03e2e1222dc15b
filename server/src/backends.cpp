/*
 * Builds the backends chosen by the options and hands them over unstarted, so calling Start() is
 * left to the caller.
 */
#include "backends.h"

#include "udev_backend.h"
#include "watch_dir_backend.h"

namespace commmgr {

std::vector<std::unique_ptr<DiscoveryBackend>> MakeBackends(
    const Options& options) {
  std::vector<std::unique_ptr<DiscoveryBackend>> backends;
  for (const std::string& dir : options.watchDirs)
    backends.push_back(std::make_unique<WatchDirBackend>(dir));
  if (options.useUdev)
    backends.push_back(std::make_unique<UdevBackend>(options.claimPatterns));
  // Done before the list is returned, so no backend can start without its patterns.
  for (auto& backend : backends)
    backend->SetIgnorePatterns(options.ignorePatterns);
  return backends;
}

}  // namespace commmgr
