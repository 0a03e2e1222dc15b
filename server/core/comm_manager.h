// The comm-manager without its OS: clients, requests, ports and devices.
// An OS layer builds the loop, the port openers, the holder finder and
// the discovery backends, hands them in, and adopts every accepted
// connection as a ClientLink. Everything runs on the loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client_link.h"
#include "discovery.h"
#include "holder_finder.h"
#include "loop.h"
#include "options.h"
#include "port_io.h"

namespace commmgr {

using ClientId = uint64_t;

class ManagerCore;

class CommManager {
 public:
  // Most clients served at once.
  static constexpr size_t kMaxClients = 256;

  // `loop`, `holders` and `serialPorts` must outlive the manager.
  CommManager(const Options& options, Loop& loop, HolderFinder& holders,
              PortOpener& serialPorts);
  // Releases every port and disconnects every client ("daemon stopping").
  ~CommManager();
  CommManager(const CommManager&) = delete;
  CommManager& operator=(const CommManager&) = delete;

  // Ports of interfaces whose ObservedInterface::kind is `kind` are opened
  // by `opener` (which must outlive the manager). Before Start.
  void AddPortKind(const std::string& kind, PortOpener& opener);
  // Before Start.
  void AddBackend(std::unique_ptr<DiscoveryBackend> backend);
  // Starts the backends and serves what they see at once.
  bool Start(std::string* error);
  // Releases every port, disconnects every client, stops the backends.
  // The listener is closed before this.
  void Stop();

  // True when a new client must be refused: kMaxClients are served
  // (clients about to be cut and clients whose peer has closed do not
  // count). `count` is then the number served.
  bool AtClientLimit(size_t* count);
  ClientId Adopt(std::unique_ptr<ClientLink> link, ClientIdentity identity);

  // For driving the dispatch directly (tests, the fuzz target).
  void Deliver(ClientId client, const char* message, size_t length);
  void RunDeferred();
  void Drop(ClientId client, const std::string& reason);
  size_t QueuedFor(ClientId client) const;
  bool HasClient(ClientId client) const;

 private:
  std::unique_ptr<ManagerCore> m_core;
  bool m_stopped = false;
};

}  // namespace commmgr
