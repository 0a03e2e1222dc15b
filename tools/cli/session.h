// The tool's use of the library: initialisation and release, the callbacks
// (which only queue what they get), the probe for a running server, and the
// port list.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "port_details.h"

namespace qerncli {

// What the library's threads (and the input reader) hand to the main
// thread. Callbacks run with a library lock held, so they do nothing but
// push one of these.
struct Event {
  enum class Kind { kData, kDeviceState, kInput, kInputEnd };
  Kind kind = Kind::kData;
  int32_t port = -1;  // kData
  int32_t state = 0;  // kDeviceState: 20200 or 20201
  std::string bytes;  // kData, kInput
  std::chrono::system_clock::time_point when;
};

class EventQueue {
 public:
  void Push(Event event);
  // Puts `events` back before the others, in their order.
  void PushFront(std::deque<Event> events);
  // Waits up to `timeoutMs` for an event; false when none came.
  bool Pop(Event* event, int timeoutMs);

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<Event> m_events;
};

EventQueue& Events();

// The server's second value of an item.
enum PortUse : int32_t {
  kPortFree = 0,
  kPortOpen = 1,  // open by a client of the server
  kPortBusy = 2,  // held by another program
};

// One port of the server's list.
struct PortRow {
  std::string device;
  int32_t port = -1;
  std::string path;
  int32_t use = kPortFree;      // PortUse, or what else the server sent
  std::string interfaceNumber;  // "02"; "" when unknown
  int32_t holderPid = 0;        // kPortBusy: the holder, when known
  std::string holderName;
};

// "free", "open", "busy", or "state N" for a value this tool does not know.
std::string UseWord(int32_t use);

struct PortList {
  std::vector<PortRow> rows;
  int32_t entryCount = 0;     // as the server reported it
  int32_t entriesShown = 0;   // at most 64
  int32_t itemsNotShown = 0;  // items beyond the 16 the record holds
  ListCut cut;                // what the server itself left out
  const PortRow* Find(int32_t port) const;
};

enum class ServerState {
  kUp,         // the server answered
  kDown,       // the request could not be sent: no server
  kTimeout,    // sent, but no answer in time
  kListFailed  // the server answered that it could not list the ports
};

// The most ports one process can watch at once.
constexpr size_t kMaxWatchedPorts = 32;

class Session {
 public:
  Session() { m_slots.fill(-1); }
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // QERNMGR_Init with the log directory, then the device-state callback.
  int32_t Start(const std::string& logDir);

  // Lists the ports and tells whether a server is there. With `waitMs` > 0
  // a missing server is waited for that long (the library reconnects about
  // once a second).
  ServerState Probe(PortList* list, int waitMs = 0);

  // Data of `port` goes to the event queue from now on. False when the tool
  // watches as many ports as it can.
  bool Watch(int32_t port);
  void Unwatch(int32_t port);

 private:
  ServerState ProbeOnce(PortList* list);
  bool m_bStarted = false;
  std::array<int32_t, kMaxWatchedPorts> m_slots;  // watched port, -1: free
};

// Reads the library's record into rows.
int32_t EnumeratePorts(PortList* list);

}  // namespace qerncli
