// The comm-manager: one epoll loop serving every client and every port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "discovery.h"
#include "event_loop.h"
#include "listener.h"
#include "options.h"
#include "registry.h"
#include "wire.h"

namespace commmgr {

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets up, serves until SIGTERM or SIGINT, cleans up. Returns the exit
  // status: 0 after a clean stop, 1 when it could not start.
  int Run();

 private:
  // Faults a client is told about once (later ones are logged at debug).
  enum Fault : unsigned {
    kFaultFrame = 0,  // + FrameFault value
    kFaultUnexpectedCommand = static_cast<unsigned>(FrameFault::kCount),
    kFaultUnknownRequest,
    kFaultClock,
    kFaultCount
  };

  struct Client {
    int id = 0;
    int fd = -1;
    PeerIdentity peer;
    std::string who;  // "pid P uid U (comm)"
    std::deque<std::string> outbox;
    size_t queuedBytes = 0;
    bool dead = false;
    std::set<int32_t> openPorts;
    unsigned loggedFaults = 0;
  };

  struct PendingWrite {
    int clientId = 0;
    std::string data;
    size_t done = 0;
    int64_t deadline = 0;
  };

  struct PortIo {
    std::deque<PendingWrite> writes;
    size_t queuedBytes = 0;
    EventLoop::TimerId timer = 0;
    bool wantWrite = false;
  };

  struct PendingDevice {
    int64_t deadline = 0;
    ObservedDevice seen;  // no interfaces: the device is gone
  };

  bool Setup();
  bool SetupSignals();
  bool SetupBackends();
  void Shutdown();

  // Clients.
  void AcceptClients();
  void OnClientEvent(int clientId, uint32_t events);
  void ReadClient(Client& client);
  void HandleMessage(Client& client, const char* message, size_t length);
  void HandleControl(Client& client, const FrameHeader& header,
                     const std::string& text);
  void HandleWrite(Client& client, const FrameHeader& header,
                   const char* payload);
  void NoteFault(Client& client, unsigned fault, const std::string& detail);
  void Send(Client& client, std::string frame);
  void Answer(Client& client, int32_t port, const std::string& text);
  void SendResult(int clientId, int32_t port, const std::string& text);
  void Broadcast(int32_t port, const std::string& text);
  void FlushClient(Client& client);
  void Disconnect(Client& client, const std::string& reason);
  Client* FindClient(int clientId);

  // Requests.
  std::string OpenPort(Client& client, int32_t number);
  std::string ClosePortFor(Client& client, int32_t number);
  std::string PortState(Client& client, int32_t number);
  std::string Enumerate();
  void CloseClientPorts(Client& client, const char* reason);

  // Ports.
  void OnTtyEvent(int32_t number, uint32_t events);
  void ReadTty(int32_t number, uint32_t events);
  void FlushPort(int32_t number);
  void ArmWriteTimer(int32_t number);
  void OnWriteDeadline(int32_t number);
  void SetTtyEvents(Port& port, PortIo& io, bool wantWrite);
  void ReleasePort(Port& port, const std::string& reason);
  void LingerClose(int fd, int64_t giveUpAt);
  void HangUp(int32_t number, const std::string& why);

  // Devices.
  Observation MergedObservation() const;
  ObservedDevice WithoutSuppressed(const ObservedDevice& device) const;
  void Reconcile();
  void ArmSettleTimer();
  void OnSettleTimer();
  void ApplyDevice(const std::string& key, const ObservedDevice& seen);
  void RemoveDevice(const std::string& key, const std::string& reason);

  Options m_options;
  EventLoop m_loop;
  Listener m_listener;
  int m_signalFd = -1;
  uid_t m_uid = 0;

  std::map<int, std::unique_ptr<Client>> m_clients;
  int m_nextClientId = 1;

  std::vector<std::unique_ptr<DiscoveryBackend>> m_backends;
  DeviceRegistry m_registry;
  std::map<int32_t, PortIo> m_io;
  std::map<std::string, PendingDevice> m_pending;
  EventLoop::TimerId m_settleTimer = 0;
  int64_t m_settleTimerAt = 0;
  // Interfaces (key + '\n' + path) that hung up: ignored until they are
  // seen to vanish or, at the latest, until the time stored (a tty that
  // comes back under the same name within one batch of events would
  // otherwise never be seen to go).
  std::map<std::string, int64_t> m_suppressed;
  std::map<int, std::string> m_lingering;  // closed ttys still draining
  bool m_loggedEnumerateCut = false;
};

}  // namespace commmgr
