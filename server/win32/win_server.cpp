/*
 * Shares serial ports among connected clients, one owner per port at a time. A client's frame goes
 * through OnMessage to HandleControl for requests or to HandleWrite for data, which queues it on
 * the port; bytes from a port go through OnPortData and Send into the owner's queue. Discovery
 * backends report through OnDevicesChanged, which keeps the port table and broadcasts insertions
 * and removals. The maps of clients, ports and devices have no lock, so all callbacks must arrive
 * on the loop's thread. Clients are mostly dropped through RequestDisconnect, which defers the
 * work so that references up the stack stay valid.
 */
#include "win_server.h"

#include <algorithm>
#include <cstring>

#include "enumerate.h"

namespace commmgr {
namespace {

constexpr size_t kMaxClients = 256;
// The library waits 1000 ms for a write result: answer before that.
constexpr int64_t kWriteAnswerMs = 900;
constexpr size_t kPortWriteLimit = 64 * 1024;
constexpr int64_t kStallCheckMs = 250;
// A released port's output drains for at most this long.
constexpr int64_t kLingerMs = 1000;
// With kLingerMs at 1000, a port that does not drain is looked at about 50 times before it is
// dropped.
constexpr int64_t kLingerLookMs = 20;

// One number space for all that NoteFault tells apart: frame faults use their own FrameFault
// value, and the server's kinds start at kCount, so the two cannot collide.
enum Fault : unsigned {
  kFaultFrame = 0,
  kFaultUnexpectedCommand = static_cast<unsigned>(FrameFault::kCount),
  kFaultUnknownRequest,
  kFaultClock,
};

}  // namespace

struct WinServer::Client {
  ClientId id = 0;
  std::unique_ptr<ClientLink> link;
  ClientIdentity identity;
  // Encoded frames, oldest first. queuedBytes is the sum of their sizes and has to change with
  // each push and pop.
  std::deque<std::string> queue;
  size_t queuedBytes = 0;
  // Set when the link refuses a frame and cleared by its writable callback; Flush sends nothing in
  // between.
  bool blocked = false;
  bool paused = false;
  // Set once a disconnect is under way. The object still exists until the deferred Disconnect
  // runs, but its messages and new frames are ignored.
  bool closing = false;
  // When the link first refused a frame since it last took one; 0 means it is not stalled.
  int64_t stalledSince = 0;
  std::set<int32_t> ports;
  // Fault kinds already logged as a warning for this client.
  std::set<unsigned> faults;
};

struct WinServer::OpenPort {
  int32_t number = -1;
  ClientId owner = 0;
  std::unique_ptr<PortIo> io;
  struct PendingWrite {
    ClientId client;
    std::string data;
    // Bytes of `data` the port has taken so far; the next attempt continues from here.
    size_t done = 0;
    int64_t deadline = 0;
  };
  std::deque<PendingWrite> writes;
  // Counts each waiting write in full until it leaves the queue, even when part of it has been
  // written.
  size_t queuedBytes = 0;
  Timer deadlineTimer;
};

WinServer::WinServer(Loop& loop, PortOpener& opener, WinServerSettings settings,
                     WinLogSink log)
    : m_loop(loop),
      m_opener(opener),
      m_settings(settings),
      m_log(std::move(log)) {}

WinServer::~WinServer() { Shutdown(); }

void WinServer::Shutdown() {
  if (m_shutdown) return;
  // Set before anything is closed: Linger then drops ports at once instead of starting timers, and
  // AdoptClient takes no one new.
  m_shutdown = true;
  std::vector<int32_t> open;
  for (const auto& item : m_open) open.push_back(item.first);
  // Numbers and ids are copied first because ReleasePort and Disconnect erase from the maps. Ports
  // go before clients, so that unanswered writes can still get their "port closed" result.
  for (int32_t number : open) ReleasePort(number, "server stopping");
  std::vector<ClientId> ids;
  for (const auto& item : m_clients) ids.push_back(item.first);
  for (ClientId id : ids) Disconnect(id, "server stopping");
  m_doomed.clear();
  m_stallTimer.Reset();
  // The callbacks hold `this`, and the backends may outlive the server.
  for (DiscoveryBackend* backend : m_backends)
    backend->SetChangeCallback(nullptr);
  m_lingering.clear();
}

// ---- Clients -----------------------------------------------------------

WinServer::Client* WinServer::FindClient(ClientId id) {
  auto found = m_clients.find(id);
  return found == m_clients.end() ? nullptr : found->second.get();
}

void WinServer::AdoptClient(std::unique_ptr<ClientLink> link,
                            ClientIdentity identity) {
  if (m_shutdown) return;
  if (m_clients.size() >= kMaxClients) {
    Log(WinLogLevel::kWarn, "client refused: " + identity.who + ": already " +
                                std::to_string(m_clients.size()) + " clients");
    return;
  }
  // Id 0 means "no owner" in the port table, so no client may ever get it.
  const ClientId id = m_nextClient++;
  auto client = std::make_unique<Client>();
  client->id = id;
  client->link = std::move(link);
  client->identity = std::move(identity);
  Log(WinLogLevel::kInfo, "client connected: " + client->identity.who);
  ClientLink* raw = client->link.get();
  // Entered in the map before Start, so that a callback finds its client. The callbacks carry the
  // id and not a pointer, which makes a late one for a departed client do nothing.
  m_clients[id] = std::move(client);
  ClientLink::Callbacks callbacks;
  callbacks.message = [this, id](const char* message, size_t length) {
    OnMessage(id, message, length);
  };
  callbacks.writable = [this, id] {
    if (Client* c = FindClient(id)) {
      c->blocked = false;
      Flush(*c);
    }
  };
  callbacks.closed = [this, id](const std::string& reason) {
    if (Client* c = FindClient(id)) RequestDisconnect(*c, reason);
  };
  raw->Start(std::move(callbacks));
  if (!m_stallTimer)
    m_stallTimer = m_loop.StartTimer(kStallCheckMs, [this] { CheckStalled(); });
}

// The first fault of a kind is a warning and repeats go to the debug level, so one faulty client
// cannot flood the log. Nothing here ends the connection.
void WinServer::NoteFault(Client& client, unsigned fault,
                          const std::string& detail) {
  if (!client.faults.insert(fault).second) {
    Log(WinLogLevel::kDebug, "client " + client.identity.who + ": " + detail);
    return;
  }
  Log(WinLogLevel::kWarn, "client " + client.identity.who + ": " + detail +
                              " (further ones are logged with --verbose)");
}

void WinServer::OnMessage(ClientId id, const char* message, size_t length) {
  Client* client = FindClient(id);
  if (!client || client->closing) return;
  FrameHeader header;
  FrameFault fault = CheckClientMessage(message, length, &header);
  if (fault != FrameFault::kNone) {
    NoteFault(*client, kFaultFrame + static_cast<unsigned>(fault),
              "dropped a bad message of " + std::to_string(length) +
                  " bytes: " + FrameFaultText(fault));
    return;
  }
  // Only noted: the frame is handled all the same.
  if (TimestampOffClock(header.dTimeStamp, GetFrameClock()))
    NoteFault(*client, kFaultClock,
              "frame time stamp is not on our clock (ignored)");
  const char* payload = message + FRAME_HEADER_SIZE;
  // lSize is used as the payload length only now that CheckClientMessage has accepted the frame.
  const size_t size = static_cast<size_t>(header.lSize);
  switch (header.lCommandType) {
    case COMMAND_TYPE_CONTROL: {
      // The text ends at the first zero or, without one, at the payload's end: the five bytes
      // "ab\0cd" give "ab".
      const void* zero = std::memchr(payload, 0, size);
      const size_t textLength =
          zero ? static_cast<size_t>(static_cast<const char*>(zero) - payload)
               : size;
      HandleControl(*client, header.lPort, std::string(payload, textLength));
      break;
    }
    case COMMAND_TYPE_PORT_DATA:
      HandleWrite(*client, header.lPort, payload, size);
      break;
    default:
      NoteFault(*client, kFaultUnexpectedCommand,
                "dropped a frame of command type " +
                    std::to_string(header.lCommandType) +
                    ", which only the daemon sends");
  }
}

void WinServer::HandleControl(Client& client, int32_t port,
                              const std::string& text) {
  if (text == QERN_REQUEST_ENUMERATE) {
    // Devices that came back are announced before the list is answered.
    for (DiscoveryBackend* backend : m_lookOnList) backend->Rescan();
    // A rescan may broadcast events, and one of them can overflow this client's queue and mark it
    // closing. The reference itself is still valid, because the disconnect is deferred.
    if (client.closing) return;
    Answer(client, port, Enumerate());
  } else if (text == QERN_REQUEST_OPEN) {
    Answer(client, port, Open(client, port));
  } else if (text == QERN_REQUEST_CLOSE) {
    Answer(client, port, Close(client, port));
  } else if (text == QERN_REQUEST_GETPORTSTATE) {
    Answer(client, port, State(client, port));
  } else if (text == QERN_REQUEST_CLIENT_DISCONNECT) {
    // No answer: the client does not wait for one.
    Log(WinLogLevel::kInfo, "client " + client.identity.who + " says goodbye");
    // Only the ports are given up. The link stays until it closes, and the client could open ports
    // again.
    CloseClientPorts(client, "client said goodbye");
  } else {
    std::string shown = text.substr(0, 40);
    // The text comes from the client, so control characters must not reach the log. Bytes from
    // 0x80 up are replaced whether char is signed (below 0x20) or unsigned (above 0x7e).
    for (char& c : shown)
      if (c < 0x20 || c > 0x7e) c = '.';
    NoteFault(
        client, kFaultUnknownRequest,
        "unknown request \"" + shown + "\" for port " + std::to_string(port));
    Answer(client, port, FailedAnswer("unknown request"));
  }
}

// A write gets one result: at once if refused here, otherwise from FlushPort, OnWriteDeadline or
// ReleasePort, whichever takes it off the queue.
void WinServer::HandleWrite(Client& client, int32_t number, const char* data,
                            size_t size) {
  auto found = m_open.find(number);
  if (found == m_open.end() || found->second->owner != client.id) {
    SendResult(client.id, number, FailedAnswer("port not open"));
    return;
  }
  OpenPort& port = *found->second;
  // A write is queued whole or not at all: with 65000 bytes waiting, 600 more would make 65600,
  // above the limit of 65536, and are refused.
  if (port.queuedBytes + size > kPortWriteLimit) {
    Log(WinLogLevel::kWarn,
        "port " + std::to_string(number) + " (" + port.io->path() +
            "): write queue full, refusing " + std::to_string(size) + " bytes");
    SendResult(client.id, number, FailedAnswer("write queue full"));
    return;
  }
  port.queuedBytes += size;
  // The deadline counts from arrival, time spent behind other writes included: one that arrives at
  // 5000 is due at 5900.
  port.writes.push_back(OpenPort::PendingWrite{
      client.id, std::string(data, size), 0, NowMs() + kWriteAnswerMs});
  FlushPort(number);
}

void WinServer::Send(Client& client, std::string frame) {
  if (client.closing) return;
  client.queuedBytes += frame.size();
  client.queue.push_back(std::move(frame));
  // The new frame counts too. Going over the limit costs the client its connection, since leaving
  // out single frames would tear holes in the port data.
  if (client.queuedBytes > m_settings.clientQueueLimit) {
    Log(WinLogLevel::kWarn,
        "client " + client.identity.who +
            " does not read: " + std::to_string(client.queuedBytes) +
            " bytes waiting, disconnecting");
    RequestDisconnect(client, "send queue full");
    return;
  }
  Flush(client);
}

// Sends whole frames in order until the link refuses one. A refused frame stays at the head and is
// offered again after the writable callback.
void WinServer::Flush(Client& client) {
  while (!client.closing && !client.blocked && !client.queue.empty()) {
    std::string error;
    const std::string& head = client.queue.front();
    ClientLink::SendStatus status =
        client.link->Send(head.data(), head.size(), &error);
    if (status == ClientLink::SendStatus::kBlocked) {
      client.blocked = true;
      // Set only if still 0: a link that wakes up and refuses again without taking a frame keeps
      // its first time, so the stall goes on counting.
      if (!client.stalledSince) client.stalledSince = NowMs();
      break;
    }
    if (status == ClientLink::SendStatus::kFailed) {
      RequestDisconnect(client, "send failed: " + error);
      return;
    }
    // Has to come before pop_front, which destroys the frame `head` refers to.
    client.queuedBytes -= head.size();
    client.queue.pop_front();
    client.stalledSince = 0;
  }
  AfterQueueChange(client);
}

void WinServer::AfterQueueChange(Client& client) {
  // Backpressure: above the high-water mark neither its ports nor its
  // requests are read; at the low-water mark both are again.
  const size_t high =
      std::min(m_settings.clientHighWater, m_settings.clientQueueLimit / 2);
  // Halving keeps the marks apart and below the limit whatever the settings say: with a limit of
  // 1000 and a high-water setting of 800, pausing starts above 500 and ends at 250 or less.
  // Without the gap, each frame near the mark could switch reading on and off.
  const size_t low = std::min(m_settings.clientLowWater, high / 2);
  if (!client.paused && client.queuedBytes > high) {
    client.paused = true;
    SetPortsPaused(client, true);
    client.link->SetReading(false);
  } else if (client.paused && client.queuedBytes <= low) {
    client.paused = false;
    SetPortsPaused(client, false);
    client.link->SetReading(true);
  }
}

// Stops only reading from the ports; writes that are queued for them still go out.
void WinServer::SetPortsPaused(Client& client, bool paused) {
  for (int32_t number : client.ports) {
    auto found = m_open.find(number);
    if (found != m_open.end()) found->second->io->SetReading(!paused);
  }
}

void WinServer::Answer(Client& client, int32_t port, const std::string& text) {
  Log(WinLogLevel::kDebug,
      "answer to " + client.identity.who + " for port " + std::to_string(port));
  Send(client,
       EncodeFrame(port, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, text));
}

// Takes an id because the writer may have left while its write was waiting; the result is then
// dropped.
void WinServer::SendResult(ClientId id, int32_t port, const std::string& text) {
  if (Client* client = FindClient(id))
    Send(*client,
         EncodeFrame(port, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_CONTROL, text));
}

void WinServer::Broadcast(int32_t port, const std::string& text) {
  const std::string frame =
      EncodeFrame(port, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, text);
  // Send cannot remove a client from the map while this loop runs, because it only requests a
  // disconnect.
  for (auto& item : m_clients) Send(*item.second, frame);
}

void WinServer::RequestDisconnect(Client& client, const std::string& reason) {
  // The first reason wins: later requests neither replace it nor defer a second disconnect.
  if (client.closing) return;
  client.closing = true;
  const ClientId id = client.id;
  // Carried out after the current event: callers up the stack may still
  // hold the client.
  m_loop.Defer([this, id, reason] { Disconnect(id, reason); });
}

void WinServer::Disconnect(ClientId id, const std::string& reason) {
  auto found = m_clients.find(id);
  if (found == m_clients.end()) return;
  std::unique_ptr<Client> client = std::move(found->second);
  // Out of the map before its ports are closed, so ReleasePort no longer finds the client and
  // sends it no results.
  m_clients.erase(found);
  Log(WinLogLevel::kInfo,
      "client disconnected: " + client->identity.who + " (" + reason + ")");
  CloseClientPorts(*client, "its client went away");
  client->link->Close();
}

void WinServer::CheckStalled() {
  const int64_t now = NowMs();
  std::vector<Client*> stalled;
  for (auto& item : m_clients) {
    const int64_t since = item.second->stalledSince;
    // Looked at every 250 ms, so with a timeout of 5000 a client goes between 5000 and roughly
    // 5250 ms after it stalled.
    if (since != 0 && now - since >= m_settings.clientIdleTimeoutMs)
      stalled.push_back(item.second.get());
  }
  for (Client* client : stalled) {
    Log(WinLogLevel::kWarn, "client " + client->identity.who +
                                " does not read: nothing taken for " +
                                std::to_string(now - client->stalledSince) +
                                " ms, disconnecting");
    RequestDisconnect(*client, "reads nothing");
  }
  // An idle server has no client and so no timer.
  if (!m_clients.empty())
    m_stallTimer = m_loop.StartTimer(kStallCheckMs, [this] { CheckStalled(); });
}

// ---- Requests ----------------------------------------------------------

std::string WinServer::Enumerate() {
  std::vector<const DeviceEntry*> devices;
  for (const auto& item : m_devices) devices.push_back(&item.second);
  // The map is ordered by device key, while clients get the devices by lowest port number. front()
  // is that number and exists, because OnDevicesChanged sorts each port list and keeps no device
  // without ports.
  std::sort(devices.begin(), devices.end(),
            [](const DeviceEntry* a, const DeviceEntry* b) {
              return a->ports.front() < b->ports.front();
            });
  std::vector<EnumEntry> entries;
  for (const DeviceEntry* device : devices) {
    EnumEntry entry;
    entry.text = device->name;
    for (int32_t number : device->ports) {
      // Cannot throw for a listed port: entries of m_ports are marked not present but never
      // erased.
      const PortEntry& port = m_ports.at(number);
      EnumItem item;
      item.lValue1 = number;
      item.text = port.path;
      item.interfaceNumber = port.interfaceNumber;
      item.lValue2 = port.owner         ? kPortUseClientOpen
                     : port.heldByOther ? kPortUseHeld
                                        : kPortUseFree;
      entry.items.push_back(item);
    }
    entries.push_back(std::move(entry));
  }
  return EncodeEnumerate(entries).payload;
}

std::string WinServer::Open(Client& client, int32_t number) {
  auto found = m_ports.find(number);
  if (found == m_ports.end() || !found->second.present)
    return FailedAnswer("no such port");
  PortEntry& port = found->second;
  // Opening a port twice is a success and leaves the running handle alone.
  if (port.owner == client.id) return QERN_ANSWER_SUCCEED;
  if (port.owner != 0) {
    Log(WinLogLevel::kInfo, "client " + client.identity.who +
                                ": OPEN of port " + std::to_string(number) +
                                " refused: open by another client");
    return FailedAnswer("port " + std::to_string(number) +
                        " is open by another client");
  }
  // Its own earlier handle, still draining, would make the port look held.
  for (auto it = m_lingering.begin(); it != m_lingering.end();)
    it = it->second.io->path() == port.path ? m_lingering.erase(it)
                                            : std::next(it);
  LineSettings settings;
  settings.baud = m_settings.baud;
  PortOpenFailure failure;
  std::unique_ptr<PortIo> io = m_opener.Open(port.path, settings, &failure);
  // Learned only by trying to open, so Enumerate and State repeat the result of the last attempt
  // until the next one.
  port.heldByOther = !io && failure.error == PortOpenError::kHeld;
  if (!io) {
    const std::string answer =
        FailedAnswer(PortOpenFailureText(port.path, settings.baud, failure));
    Log(WinLogLevel::kWarn, "client " + client.identity.who +
                                ": cannot open port " + std::to_string(number) +
                                ": " + answer);
    return answer;
  }
  // Ownership is recorded in three places: the port entry, the client's set and m_open. They are
  // set together before Start, so that callbacks find the port, and ReleasePort undoes all three.
  port.owner = client.id;
  client.ports.insert(number);
  auto open = std::make_unique<OpenPort>();
  open->number = number;
  open->owner = client.id;
  open->io = std::move(io);
  PortIo* raw = open->io.get();
  m_open[number] = std::move(open);
  PortIo::Callbacks callbacks;
  callbacks.data = [this, number](const char* data, size_t length) {
    OnPortData(number, data, length);
  };
  callbacks.writable = [this, number] { FlushPort(number); };
  callbacks.error = [this, number](const std::string& why) {
    OnPortError(number, why);
  };
  raw->Start(std::move(callbacks));
  // SetPortsPaused ran before this port was in the client's set, so the pause has to be applied
  // here.
  if (client.paused) raw->SetReading(false);
  Log(WinLogLevel::kInfo, "port " + std::to_string(number) + " (" + port.path +
                              ", " + std::to_string(settings.baud) +
                              " baud) opened by " + client.identity.who);
  return QERN_ANSWER_SUCCEED;
}

// Closing a port that nobody has open succeeds as well, so a client may repeat the request.
std::string WinServer::Close(Client& client, int32_t number) {
  auto found = m_ports.find(number);
  if (found == m_ports.end() || !found->second.present)
    return FailedAnswer("no such port");
  if (found->second.owner == client.id) {
    ReleasePort(number, "closed by its client");
    return QERN_ANSWER_SUCCEED;
  }
  if (found->second.owner != 0)
    return FailedAnswer("port " + std::to_string(number) +
                        " is open by another client");
  return QERN_ANSWER_SUCCEED;
}

std::string WinServer::State(Client& client, int32_t number) {
  auto found = m_ports.find(number);
  if (found == m_ports.end() || !found->second.present)
    return QERN_STATE_PORTNOFOUND;
  if (found->second.owner == client.id) return QERN_STATE_PORTOPEN;
  if (found->second.owner != 0) return QERN_STATE_PORTBUSY;
  return found->second.heldByOther ? QERN_STATE_PORTBUSY : QERN_STATE_PORTFREE;
}

void WinServer::CloseClientPorts(Client& client, const std::string& reason) {
  // A copy, because ReleasePort erases from client.ports while this loop runs.
  const std::set<int32_t> ports = client.ports;
  for (int32_t number : ports) {
    auto found = m_open.find(number);
    if (found != m_open.end() && found->second->owner == client.id)
      ReleasePort(number, reason);
  }
  client.ports.clear();
}

// ---- Ports -------------------------------------------------------------

void WinServer::OnPortData(int32_t number, const char* data, size_t length) {
  auto found = m_open.find(number);
  if (found == m_open.end()) return;
  if (Client* owner = FindClient(found->second->owner))
    Send(*owner, EncodeFrame(number, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, data,
                             length));
}

// Writes as much as the port takes, in order. Results are gathered first and sent only when the
// queue and its timer are settled.
void WinServer::FlushPort(int32_t number) {
  auto found = m_open.find(number);
  if (found == m_open.end()) return;
  OpenPort& port = *found->second;
  std::vector<std::pair<ClientId, std::string>> answers;
  std::string failure;
  while (!port.writes.empty()) {
    OpenPort::PendingWrite& head = port.writes.front();
    std::string error;
    const int64_t took = port.io->Write(head.data.data() + head.done,
                                        head.data.size() - head.done, &error);
    if (took < 0) {
      // Only the write that failed is answered here. The ones behind it get "port closed" when
      // OnPortError releases the port.
      failure = "write error: " + error;
      answers.emplace_back(head.client, FailedAnswer(failure));
      port.queuedBytes -= head.data.size();
      port.writes.pop_front();
      break;
    }
    head.done += static_cast<size_t>(took);
    // The port took only a part: of 1000 bytes with 600 taken, the remaining 400 go out from
    // offset 600 at the next writable callback.
    if (head.done < head.data.size()) break;
    answers.emplace_back(head.client, QERN_ANSWER_SUCCEED);
    port.queuedBytes -= head.data.size();
    port.writes.pop_front();
  }
  ArmWriteTimer(port);
  // The port is not touched again: the failure releases it.
  for (const auto& answer : answers)
    SendResult(answer.first, number, answer.second);
  if (!failure.empty()) OnPortError(number, failure);
}

// One timer per port is enough: each write gets the same time from its arrival, so the front one
// is always due first.
void WinServer::ArmWriteTimer(OpenPort& port) {
  if (port.writes.empty()) {
    port.deadlineTimer.Reset();
    return;
  }
  const int32_t number = port.number;
  port.deadlineTimer =
      m_loop.StartTimer(port.writes.front().deadline - NowMs(),
                        [this, number] { OnWriteDeadline(number); });
}

void WinServer::OnWriteDeadline(int32_t number) {
  auto found = m_open.find(number);
  if (found == m_open.end()) return;
  OpenPort& port = *found->second;
  const int64_t now = NowMs();
  std::vector<std::pair<ClientId, std::string>> answers;
  // Several writes may be due at once. Each is dropped where it stands, and its result tells how
  // many bytes the port had already taken.
  while (!port.writes.empty() && port.writes.front().deadline <= now) {
    const OpenPort::PendingWrite& head = port.writes.front();
    const std::string why = "write timed out (" + std::to_string(head.done) +
                            " of " + std::to_string(head.data.size()) +
                            " bytes written)";
    Log(WinLogLevel::kWarn, "port " + std::to_string(number) + ": " + why);
    answers.emplace_back(head.client, FailedAnswer(why));
    port.queuedBytes -= head.data.size();
    port.writes.pop_front();
  }
  ArmWriteTimer(port);
  for (const auto& answer : answers)
    SendResult(answer.first, number, answer.second);
}

// Reached from the port's own error callback and from a failed write. The release comes first, so
// the rescan works on a port that is already closed.
void WinServer::OnPortError(int32_t number, const std::string& why) {
  auto found = m_ports.find(number);
  DiscoveryBackend* backend =
      found == m_ports.end() ? nullptr : found->second.backend;
  ReleasePort(number, why);
  // Is its device still there? A pulled-out device goes with its ports.
  if (backend) backend->Rescan();
}

void WinServer::ReleasePort(int32_t number, const std::string& reason) {
  auto found = m_open.find(number);
  if (found == m_open.end()) return;
  std::unique_ptr<OpenPort> port = std::move(found->second);
  // Taken out of the map first, so a second release of the same number finds nothing and returns.
  m_open.erase(found);
  std::vector<std::pair<ClientId, std::string>> unanswered;
  for (const auto& write : port->writes)
    unanswered.emplace_back(write.client, FailedAnswer("port closed"));
  if (Client* owner = FindClient(port->owner)) owner->ports.erase(number);
  auto entry = m_ports.find(number);
  if (entry != m_ports.end() && entry->second.owner == port->owner)
    entry->second.owner = 0;
  // Copied now, since the port's io is handed to Linger before the log line is written.
  const std::string path = port->io->path();
  port->deadlineTimer.Reset();
  port->io->Stop();
  Linger(std::move(port->io));
  Log(WinLogLevel::kInfo,
      "port " + std::to_string(number) + " (" + path + ") closed: " + reason);
  // Sent last, when the port is free in every table. The client may be gone, in which case
  // SendResult does nothing.
  for (const auto& answer : unanswered)
    SendResult(answer.first, number, answer.second);
}

void WinServer::Linger(std::unique_ptr<PortIo> io) {
  // Returning here destroys the io and so closes the port at once, which is right when nothing
  // waits and needed when no timer may start any more.
  if (m_shutdown || io->OutputPending() == 0) return;
  const uint64_t id = m_nextLinger++;
  const int64_t until = NowMs() + kLingerMs;
  Lingering& entry = m_lingering[id];
  entry.io = std::move(io);
  std::function<void()> look;
  auto check = std::make_shared<std::function<void()>>();
  *check = [this, id, until, check] {
    // Looked up by id each time, because Open drops a lingering handle on the same path when the
    // port is wanted again.
    auto found = m_lingering.find(id);
    if (found == m_lingering.end()) return;
    if (found->second.io->OutputPending() == 0 || NowMs() >= until) {
      m_lingering.erase(found);
      return;
    }
    found->second.timer =
        m_loop.StartTimer(kLingerLookMs, [check] { (*check)(); });
  };
  entry.timer = m_loop.StartTimer(kLingerLookMs, [check] { (*check)(); });
}

// ---- Devices -----------------------------------------------------------

void WinServer::AddBackend(DiscoveryBackend* backend, bool lookOnList) {
  m_backends.push_back(backend);
  if (lookOnList) m_lookOnList.push_back(backend);
  backend->SetChangeCallback([this, backend] { OnDevicesChanged(backend); });
  // The backend may have found devices before its callback was set, so what it knows now is taken
  // in directly.
  OnDevicesChanged(backend);
}

// Gives a new key the lowest unused number: with 0, 1 and 3 taken it gets 2. Numbers run from 0 to
// 255 and are not given back, so once 256 keys have been seen any further one gets -1.
int32_t WinServer::AssignNumber(const std::string& key) {
  auto found = m_numbers.find(key);
  if (found != m_numbers.end()) return found->second;
  // Numbers are kept for the server's life: an iface that comes back
  // gets its old number.
  std::set<int32_t> used;
  for (const auto& item : m_numbers) used.insert(item.second);
  for (int32_t number = 0; number < 256; ++number)
    if (!used.count(number)) {
      m_numbers[key] = number;
      return number;
    }
  return -1;
}

void WinServer::OnDevicesChanged(DiscoveryBackend* backend) {
  // A reference into the backend, so nothing below may make it rescan. ReleasePort does not;
  // OnPortError would.
  const Observation& seen = backend->current();
  // Devices of this backend that went.
  std::vector<std::string> gone;
  for (const auto& item : m_devices) {
    const int32_t first = item.second.ports.front();
    // The first port tells which backend a device belongs to. Devices of other backends are
    // missing from `seen` as well and must be left alone.
    if (m_ports.at(first).backend == backend && !seen.count(item.first))
      gone.push_back(item.first);
  }
  for (const std::string& key : gone) {
    // A copy, since the entry is erased before its ports and name are used.
    DeviceEntry device = m_devices[key];
    m_devices.erase(key);
    for (int32_t number : device.ports) {
      ReleasePort(number, "its device went away");
      // The entry stays with its number, so that Open and State answer "not found" and a returning
      // port finds its place again.
      m_ports[number].present = false;
    }
    Log(WinLogLevel::kInfo, "device \"" + device.name +
                                "\" pulled out: first port " +
                                std::to_string(device.ports.front()));
    Broadcast(device.ports.front(), QERN_EVENT_PULLOUT);
  }
  for (const auto& item : seen) {
    const ObservedDevice& observed = item.second;
    auto known = m_devices.find(observed.key);
    std::vector<int32_t> ports;
    bool added = false;
    for (const ObservedInterface& iface : observed.interfaces) {
      const int32_t number = AssignNumber(iface.key);
      if (number < 0) {
        Log(WinLogLevel::kWarn, "no port number left for " + iface.path);
        continue;
      }
      PortEntry& port = m_ports[number];
      if (!port.present || port.path != iface.path) added = true;
      // An open handle still belongs to the old path, so it is closed while the number is kept,
      // for instance when COM5 becomes COM7. For a new entry nothing is open and the call does
      // nothing.
      if (port.path != iface.path) ReleasePort(number, "its path changed");
      port.number = number;
      port.key = iface.key;
      port.path = iface.path;
      port.deviceKey = observed.key;
      port.interfaceNumber = iface.interfaceNumber;
      port.backend = backend;
      port.present = true;
      ports.push_back(number);
    }
    // Keeps front() the lowest number, by which clients learn of the device's insertion and
    // removal.
    std::sort(ports.begin(), ports.end());
    if (known != m_devices.end())
      for (int32_t number : known->second.ports)
        if (!std::count(ports.begin(), ports.end(), number)) {
          ReleasePort(number, "its iface went away");
          m_ports[number].present = false;
        }
    // Either no iface is left or none could get a number. A device known until now is then
    // reported as pulled out, under the first port it had.
    if (ports.empty()) {
      if (known != m_devices.end()) {
        const int32_t first = known->second.ports.front();
        m_devices.erase(known);
        Broadcast(first, QERN_EVENT_PULLOUT);
      }
      continue;
    }
    DeviceEntry& device = m_devices[observed.key];
    device.key = observed.key;
    device.name = observed.name;
    device.ports = ports;
    // A device that only lost a port or changed its name is updated without an event. One that
    // gained a port is announced again like a new one.
    if (!added) continue;
    std::string list;
    for (int32_t number : ports)
      list += (list.empty() ? "" : ",") + std::to_string(number);
    Log(WinLogLevel::kInfo,
        "device \"" + device.name + "\" inserted: ports " + list);
    Broadcast(ports.front(), QERN_EVENT_INSERT);
  }
}

}  // namespace commmgr
