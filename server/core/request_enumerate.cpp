// ENUMERATE: every device and its ports, in the encoded answer.
#include "enumerate.h"
#include "log.h"
#include "manager_core.h"
#include "router.h"

namespace commmgr {

std::optional<std::string> HandleEnumerate(RequestContext& request) {
  ManagerCore& core = request.core;
  core.devices.LookBeforeListing();
  // Holders from the shared look (at most one a second for all ports).
  core.holders.RefreshAll();
  EnumerateLooks looks{
      [&core](int32_t port) { return core.ports.OwnerOf(port) != 0; },
      [&core](int64_t pid) { return core.holders.ProcessEnded(pid); }};
  EnumerateResult result =
      EncodeEnumerate(core.devices.registry().EnumerateEntries(looks));
  if (result.droppedEntries + result.droppedItems > 0) {
    if (!core.loggedEnumerateCut)
      LOG_WARN(
          "ENUMERATE answer cut to %zu bytes: %zu devices and %zu ports "
          "left out",
          kEnumerateLimit, result.droppedEntries, result.droppedItems);
    core.loggedEnumerateCut = true;
  }
  return result.payload;
}

}  // namespace commmgr
