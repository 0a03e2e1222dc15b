// The tool's use of the library, through QERNSMgr.hpp: the session, the
// handlers (which only queue what they get), the probe for a running
// server, and the port list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QERNSMgr.hpp"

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

// The ports and their details as QERNSMgr.hpp models them: one row is a
// qernsmgr::PortInfo (use, interface, holder), the list a
// qernsmgr::PortList (with what the server or the record left out).
using PortRow = qernsmgr::PortInfo;
using PortList = qernsmgr::PortList;

// "free", "open", "busy", or "state N" for a value this tool does not know.
std::string UseWord(int32_t use);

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
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the library with the log directory and sets the device-state
  // handler; the library's result.
  int32_t Start(const std::string& logDir);

  // Lists the ports and tells whether a server is there. With `waitMs` > 0
  // a missing server is waited for that long (the library reconnects about
  // once a second).
  ServerState Probe(PortList* list, int waitMs = 0);

  // Data of `port` goes to the event queue from now on. False when the tool
  // watches as many ports as it can.
  bool Watch(int32_t port);
  void Unwatch(int32_t port);

  // The library's open of a watched port, with its reason.
  qernsmgr::Status Open(int32_t port);

 private:
  ServerState ProbeOnce(PortList* list);
  std::unique_ptr<qernsmgr::Session> m_session;
  std::vector<int32_t> m_watched;
};

// Lists the ports (QERNMGR_EnumeratePortInfo decoded by the header): the
// library's result.
int32_t EnumeratePorts(PortList* list);

}  // namespace qerncli
