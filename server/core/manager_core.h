// What the request handlers and the tables share: the pieces of the
// comm-manager and the few steps they take together (answering, noting a
// client's faults). Built by CommManager; everything on the loop thread.
//
// Who owns what: the client table owns the clients and their links; the
// port table is the one record of which client owns which port and owns
// the open ports' I/O; the device tracker owns the backends and the
// registry (the port numbers); the holder cache what is known of other
// programs. They meet only through the delegates wired here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_table.h"
#include "device_tracker.h"
#include "holder_cache.h"
#include "holder_finder.h"
#include "loop.h"
#include "options.h"
#include "port_io.h"
#include "port_table.h"
#include "repeated_log.h"
#include "wire.h"

namespace commmgr {

// Faults a client is told about once (later ones are logged at debug).
enum ClientFault : unsigned {
  kFaultFrame = 0,  // + FrameFault value
  kFaultUnexpectedCommand = static_cast<unsigned>(FrameFault::kCount),
  kFaultUnknownRequest,
  kFaultClock,
  kFaultCount
};

class ManagerCore {
 public:
  ManagerCore(const Options& options, Loop& loop, HolderFinder& holders,
              PortOpener& serialPorts);
  ~ManagerCore() { *alive = false; }
  ManagerCore(const ManagerCore&) = delete;
  ManagerCore& operator=(const ManagerCore&) = delete;

  // Releases every port, disconnects every client, stops the backends.
  void Shutdown();

  // A control answer, a write result, to one client.
  void Answer(ClientRecord& client, int32_t port, const std::string& text);
  void SendResult(ClientId client, int32_t port, const std::string& text);
  void NoteFault(ClientRecord& client, unsigned fault,
                 const std::string& detail);
  // The opener for ports of this kind, null when there is none.
  PortOpener* OpenerFor(const std::string& kind);

  const Options options;
  Loop& loop;
  RepeatedLog log;
  std::map<std::string, PortOpener*> openers;
  HolderCache holders;
  ClientTable clients;
  PortTable ports;
  DeviceTracker devices;
  bool loggedEnumerateCut = false;
  // Late answers (an opener's) check it: false once the core is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

 private:
  void OnPortData(int32_t port, ClientId owner, const char* data,
                  size_t length);
};

}  // namespace commmgr
