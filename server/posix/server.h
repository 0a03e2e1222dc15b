// The comm-manager on Linux: builds the pieces and wires them together.
// The epoll loop, the unix listener with its peer check, the ttys (read
// on reader loops of their own), the /proc holder lookup and the udev and
// watch-dir backends are handed to the core (CommManager), which serves
// every client and every port;
// accepted connections become its clients as SocketLinks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "comm_manager.h"
#include "epoll_loop.h"
#include "listener.h"
#include "log.h"
#include "options.h"
#include "proc_holders.h"
#include "repeated_log.h"
#include "tty_port.h"
#include "tty_readers.h"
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
  void Deliver(ClientId client, const char* message, size_t length) {
    m_manager.Deliver(client, message, length);
  }
  void RunDeferred() {
    // Also what was deferred with the loop, which does not run here.
    m_loop.RunPending();
    m_manager.RunDeferred();
  }
  void DropClient(ClientId client) { m_manager.Drop(client, "dropped"); }
  // Bytes waiting for a client; 0 once it is gone.
  size_t QueuedFor(ClientId client) const {
    return m_manager.QueuedFor(client);
  }
  bool HasClient(ClientId client) const { return m_manager.HasClient(client); }

 private:
  bool Setup();
  void Shutdown();
  void AcceptClients();

  // Declared in the order of building; torn down in reverse, after
  // Shutdown() has closed the listener, released the ports and cut the
  // clients.
  Options m_options;
  EpollLoop m_loop;
  ProcHolderFinder m_holders;
  // The ttys are read on these threads; everything else is the loop's.
  TtyReaders m_readers{TtyReaders::CountFor(m_options.ioLoops)};
  TtyOpener m_ttys{m_loop, &m_readers};
  Listener m_listener;
  RepeatedLog m_log;
  CommManager m_manager;
  LoopHandle m_listenWatch;
  LoopHandle m_stopSignal;
  uid_t m_uid = 0;
  bool m_stopped = false;
};

}  // namespace commmgr
