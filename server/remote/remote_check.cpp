/*
 * Tries each configured remote port through the same RemotePort class and gensio thread that other
 * code can use, and prints one line per port. All probes start together; their answers come back
 * through a HandOff that this function polls itself, so it needs no event loop. The ports must be
 * gone before the gensio thread is stopped, and the probes must stay in place while callbacks can
 * still arrive.
 */
#include "remote_check.h"

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>

#include "gensio_thread.h"
#include "hand_off.h"

namespace commmgr {

bool CheckRemoteReachability(const std::vector<RemoteDeviceConfig>& remotes,
                             FILE* out) {
  GensioThread gensio;
  HandOff events;
  std::string error;
  if (!events.ok() || !gensio.Start(&error)) {
    fprintf(out, "cannot check the remote ports: %s\n", error.c_str());
    return false;
  }
  struct Probe {
    std::string label;
    std::string result;  // "" until the first answer
    std::unique_ptr<RemotePort> port;
  };
  // Each probe is allocated on its own, so the raw pointer held by its callback stays valid when
  // the vector grows.
  std::vector<std::unique_ptr<Probe>> probes;
  int32_t longest = 0;
  for (const RemoteDeviceConfig& remote : remotes)
    for (size_t i = 0; i < remote.ports.size(); ++i) {
      auto probe = std::make_unique<Probe>();
      RemotePortSettings settings = remote.ports[i];
      // The wait below is far shorter than this back-off, so a failed port is not tried again
      // before the report.
      settings.backoffMinMs = settings.backoffMaxMs = 600000;  // one try
      longest = std::max(longest, settings.connectTimeoutMs);
      probe->label = "remote " + remote.name + " port " + std::to_string(i) +
                     " (" + settings.hostPort + ")";
      RemotePort::Callbacks callbacks;
      Probe* raw = probe.get();
      callbacks.presence = [raw](bool up, const std::string& why) {
        // Only the first answer counts; a later change of presence does not overwrite it.
        if (raw->result.empty())
          raw->result = up ? "reachable"
                           : "cannot reach " + raw->port->settings().hostPort +
                                 ": " + why;
      };
      probe->port = std::make_unique<RemotePort>(
          &gensio,
          [&events](std::function<void()> work) {
            events.Post(std::move(work));
          },
          settings, callbacks);
      probe->port->Start();
      probes.push_back(std::move(probe));
    }
  // One second of grace on top of the slowest time-out: with ports at 5000 and 8000 ms the wait
  // ends after 9000 ms at the latest.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(longest + 1000);
  auto answered = [&probes] {
    for (const auto& probe : probes)
      if (probe->result.empty()) return false;
    return true;
  };
  while (!answered() && std::chrono::steady_clock::now() < until) {
    // The 50 ms limit makes the loop look at the deadline even when nothing is posted.
    pollfd watch{events.fd(), POLLIN, 0};
    if (poll(&watch, 1, 50) > 0) events.RunPending();
  }
  // Stays true when no ports are configured.
  bool all = true;
  for (const auto& probe : probes) {
    const std::string result =
        probe->result.empty() ? "no answer" : probe->result;
    all = all && result == "reachable";
    fprintf(out, "%s: %s\n", probe->label.c_str(), result.c_str());
  }
  // Ports hold a pointer to the gensio thread, so they are destroyed while it still runs.
  probes.clear();
  gensio.Stop();
  return all;
}

}  // namespace commmgr
