// Which devices are served: merges what the discovery backends see, waits
// until a device's interfaces have settled, then applies the change to the
// registry. Ports that go are handed to the server to release; insertions
// and removals are announced through it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "discovery.h"
#include "loop.h"
#include "options.h"
#include "registry.h"

namespace commmgr {

class DeviceTracker {
 public:
  struct Delegate {
    // The port is gone from the registry: close it if open.
    std::function<void(const Port& port, const std::string& reason)>
        releasePort;
    std::function<void(int32_t port, const std::string& text)> broadcast;
  };

  DeviceTracker(Loop& loop, const Options& options, Delegate delegate);
  ~DeviceTracker();
  DeviceTracker(const DeviceTracker&) = delete;
  DeviceTracker& operator=(const DeviceTracker&) = delete;

  // Before Start: one more source of devices.
  void AddBackend(std::unique_ptr<DiscoveryBackend> backend);
  // Starts the backends and serves what is there at once.
  bool Start(std::string* error);
  void Stop();

  DeviceRegistry& registry() { return m_registry; }

  // Looks at the backends again (they call it on every change).
  void Reconcile();
  // A client lists the ports: backends that hear of no arrivals look.
  void LookBeforeListing();
  // A port's tty hung up: its device counts as pulled out, its interface
  // is ignored until it has been seen to go.
  void HangUp(int32_t number, const std::string& why);

 private:
  struct PendingDevice {
    int64_t deadline = 0;
    ObservedDevice seen;  // no interfaces: the device is gone
  };

  Observation MergedObservation() const;
  ObservedDevice WithoutSuppressed(const ObservedDevice& device) const;
  void ArmSettleTimer();
  void OnSettleTimer();
  void ApplyDevice(const std::string& key, const ObservedDevice& seen);
  void RemoveDevice(const std::string& key, const std::string& reason);

  // Keeps a timer that needs no other owner until it has fired.
  void KeepTimer(Timer timer);

  Loop& m_loop;
  const Options& m_options;
  Delegate m_delegate;
  std::vector<std::unique_ptr<DiscoveryBackend>> m_backends;
  DeviceRegistry m_registry;
  std::map<std::string, PendingDevice> m_pending;
  Timer m_settleTimer;
  std::vector<Timer> m_otherTimers;  // after hang-ups
  int64_t m_settleTimerAt = 0;
  // Interfaces (key + '\n' + path) that hung up: ignored until they are
  // seen to vanish or, at the latest, until the time stored (a tty that
  // comes back under the same name within one batch of events would
  // otherwise never be seen to go).
  std::map<std::string, int64_t> m_suppressed;
};

}  // namespace commmgr
