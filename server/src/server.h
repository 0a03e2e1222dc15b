// The comm-manager: one epoll loop serving every client and every port.
// The server wires three kinds of objects together and dispatches
// requests: client sessions (one per connection), port sessions (one per
// open port) and the device tracker (what is plugged in). Anything that
// may end a client session or a port session is never done while a caller
// up the stack still uses it: disconnects are queued and carried out once
// the current event has been handled, and port sessions are re-found by
// number after every call that may release them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_session.h"
#include "device_tracker.h"
#include "event_loop.h"
#include "listener.h"
#include "log.h"
#include "options.h"
#include "port_session.h"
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

  // For driving the dispatch without a listening socket (the fuzz target):
  // starts the device tracking only, takes over a connected socket as a
  // client, hands it one message, runs what became due.
  bool StartDevicesOnly();
  ClientId AdoptClient(int fd, const PeerIdentity& peer);
  void Deliver(ClientId client, const char* message, size_t length);
  void RunDeferred();
  void DropClient(ClientId client) { Disconnect(client, "dropped"); }
  // Bytes waiting for a client; 0 once it is gone.
  size_t QueuedFor(ClientId client);
  bool HasClient(ClientId client) { return FindClient(client) != nullptr; }

 private:
  // Faults a client is told about once (later ones are logged at debug).
  enum Fault : unsigned {
    kFaultFrame = 0,  // + FrameFault value
    kFaultUnexpectedCommand = static_cast<unsigned>(FrameFault::kCount),
    kFaultUnknownRequest,
    kFaultClock,
    kFaultCount
  };
  // Kinds of repeated log lines, counted per client process.
  enum LogKind : int32_t {
    kLogConnect,
    kLogDisconnect,
    kLogRefused,
    kLogOpenRefused,
    kLogWriteQueueFull,
    kLogGoodbye,
    kLogPortOpenClose,
    kLogCutSlow,
  };

  // What is known of other programs holding a tty.
  struct HolderEntry {
    int64_t scannedAt = 0;  // last look through all of /proc
    int64_t checkedAt = 0;  // last look at the holders found
    std::vector<TtyHolder> holders;
  };

  bool Setup();
  bool SetupSignals();
  void Shutdown();

  // Clients.
  void AcceptClients();
  bool AtClientLimit();
  void OnClientEvent(ClientId id, uint32_t events);
  void ReadClient(ClientSession& client);
  void HandleMessage(ClientSession& client, const char* message, size_t length);
  void HandleControl(ClientSession& client, const FrameHeader& header,
                     const std::string& text);
  void HandleWrite(ClientSession& client, const FrameHeader& header,
                   const char* payload);
  void NoteFault(ClientSession& client, unsigned fault,
                 const std::string& detail);
  // Logs a line of a kind that a client can repeat at will: a few per
  // window, the rest counted.
  void LogRepeated(LogLevel level, const std::string& source, LogKind kind,
                   const std::string& line);
  void Send(ClientSession& client, std::string frame);
  void Answer(ClientSession& client, int32_t port, const std::string& text);
  void SendResult(ClientId id, int32_t port, const std::string& text);
  void SendResults(int32_t port, const std::vector<WriteAnswer>& answers);
  void Broadcast(int32_t port, const std::string& text);
  void UpdateClientEvents(ClientSession& client);
  void AfterQueueChange(ClientSession& client);
  // Queues the end of a client; carried out by RunDeferred.
  void RequestDisconnect(ClientSession& client, const std::string& reason);
  void Disconnect(ClientId id, const std::string& reason);
  void CheckStalledClients();
  ClientSession* FindClient(ClientId id);

  // Requests.
  std::string OpenPort(ClientSession& client, int32_t number);
  std::string ClosePortFor(ClientSession& client, int32_t number);
  std::string PortState(ClientSession& client, int32_t number);
  std::string Enumerate();
  void CloseClientPorts(ClientSession& client, const char* reason);
  const std::vector<TtyHolder>& Holders(Port& port, bool recheckNow);

  // Ports.
  PortSession* FindSession(int32_t number);
  void OnTtyEvent(int32_t number, uint32_t events);
  void ReadTty(int32_t number, uint32_t events);
  void FlushPort(int32_t number);
  void OnWriteDeadline(int32_t number);
  // `source`: the client process that caused it, whose repeats are
  // limited ("" for the daemon's own releases, always logged).
  void ReleasePort(int32_t number, const std::string& reason,
                   const std::string& source = std::string());
  void SetClientPortsPaused(ClientSession& client, bool paused);

  Options m_options;
  size_t m_highWater;
  size_t m_lowWater;
  EventLoop m_loop;
  Listener m_listener;
  int m_signalFd = -1;
  uid_t m_uid = 0;
  bool m_stopped = false;

  std::map<ClientId, std::unique_ptr<ClientSession>> m_clients;
  ClientId m_nextClientId = 1;
  std::vector<std::pair<ClientId, std::string>> m_doomed;
  EventLoop::TimerId m_reapTimer = 0;
  EventLoop::TimerId m_stallTimer = 0;

  // Declared before the sessions: released ttys outlive them.
  LingeringTtys m_lingering{m_loop};
  std::map<int32_t, std::unique_ptr<PortSession>> m_sessions;
  DeviceTracker m_devices;
  std::map<std::string, HolderEntry> m_holders;  // by tty path
  RepeatLimiter m_repeats;
  bool m_loggedEnumerateCut = false;
};

}  // namespace commmgr
