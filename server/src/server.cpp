/*
 * Serves clients on a listening socket and shares serial ports among them, one owner per port,
 * from one event loop. A client's message passes from ReadClient() to HandleMessage(), which runs
 * a control request or queues a port write; tty input goes back through ReadTty() to the port's
 * owner. Outgoing frames pass through Send(), which pauses reading when a client falls behind.
 * Sessions are found again by id or port number in callbacks, and a failing client is only marked
 * and put in m_doomed, so references held further up the call stack stay valid until a timer ends
 * it.
 */
#include "server.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "enumerate.h"
#include "log.h"
#include "wire.h"

namespace commmgr {
namespace {

// Counts live sessions: those already waiting in m_doomed are left out, so the map itself may
// briefly hold more.
constexpr size_t kMaxClients = 256;
constexpr int kMessagesPerTurn = 4;  // then other clients get their turn
constexpr int kReadsPerTurn = 16;
constexpr int kAcceptsPerTurn = 4;
// The library waits 1000 ms for a write result: answer before that.
constexpr int64_t kWriteAnswerMs = 900;
// How long a look through /proc for a tty's holders is taken as true.
constexpr int64_t kHolderCacheMs = 1000;
// Checking known holders is cheaper than a full search, so it may happen ten times as often as
// kHolderCacheMs allows the search.
constexpr int64_t kHolderRecheckMs = 100;
// A stalled client is noticed on the first check after its limit, so with the default of 30000 ms
// it is cut roughly 250 ms late at worst on an idle loop.
constexpr int64_t kStallCheckMs = 250;

std::string Errno(int error) { return strerror(error); }

std::string Suppressed(uint64_t count) {
  if (count == 0) return "";
  return " (" + std::to_string(count) + " similar lines suppressed)";
}

}  // namespace

// The marks are capped so that pausing starts well before the queue limit cuts the client. With
// clientQueueLimit 100000 and the other defaults, the high mark is min(262144, 50000) = 50000 and
// the low mark min(65536, 25000) = 25000. Each value reads the one before it, so m_options,
// m_highWater and m_lowWater must be declared in that order.
Server::Server(Options options)
    : m_options(std::move(options)),
      m_highWater(
          std::min(m_options.clientHighWater, m_options.clientQueueLimit / 2)),
      m_lowWater(std::min(m_options.clientLowWater, m_highWater / 2)),
      m_devices(m_loop, m_options,
                DeviceTracker::Delegate{
                    [this](const Port& port, const std::string& reason) {
                      ReleasePort(port.number, reason);
                    },
                    [this](int32_t port, const std::string& text) {
                      Broadcast(port, text);
                    }}),
      m_repeats(5, m_options.logRepeatWindowMs) {}

Server::~Server() { Shutdown(); }

int Server::Run() {
  if (!Setup()) {
    // Setup() may have stopped halfway; Shutdown() tests the listener and signal descriptors
    // before using them, so it also cleans up a partial start.
    Shutdown();
    FlushLog(1000);
    return 1;
  }
  if (m_listener.hasGroup())
    LOG_INFO("serving %s (mode %04o, gid %u)", m_listener.path().c_str(),
             static_cast<unsigned>(m_listener.mode()),
             static_cast<unsigned>(m_listener.group()));
  else
    LOG_INFO("serving %s (mode %04o)", m_listener.path().c_str(),
             static_cast<unsigned>(m_listener.mode()));
  m_loop.Run();
  Shutdown();
  LOG_INFO("stopped");
  FlushLog(1000);
  return 0;
}

bool Server::Setup() {
  // Kept for PeerAllowed(), which admits peers running under the daemon's own user.
  m_uid = geteuid();
  if (!m_loop.ok()) {
    LOG_ERROR("epoll_create1 failed: %s", strerror(errno));
    return false;
  }
  if (!SetupSignals()) return false;
  std::string error;
  if (!m_listener.Open(m_options, &error)) {
    LOG_ERROR("%s", error.c_str());
    return false;
  }
  m_loop.Add(m_listener.fd(), EPOLLIN, [this](uint32_t) { AcceptClients(); });
  return StartDevicesOnly();
}

bool Server::StartDevicesOnly() {
  std::string error;
  if (!m_devices.Start(&error)) {
    LOG_ERROR("%s", error.c_str());
    return false;
  }
  return true;
}

bool Server::SetupSignals() {
  // Writing to a peer that has gone then fails with EPIPE, which ends that client, instead of
  // killing the whole daemon.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // The signals have to be blocked for signalfd to deliver them; unblocked, their default action
  // would end the process without Shutdown().
  if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return false;
  m_signalFd = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (m_signalFd < 0) {
    LOG_ERROR("signalfd failed: %s", strerror(errno));
    return false;
  }
  m_loop.Add(m_signalFd, EPOLLIN, [this](uint32_t) {
    struct signalfd_siginfo info;
    // Reads until nothing is pending, so SIGTERM and SIGINT arriving together are both consumed in
    // one turn.
    while (read(m_signalFd, &info, sizeof info) == sizeof info) {
      LOG_INFO("caught %s, stopping", strsignal(info.ssi_signo));
      m_loop.Stop();
    }
  });
  return true;
}

void Server::Shutdown() {
  // Run() shuts down on its way out and the destructor does so again; the second call ends here.
  if (m_stopped) return;
  m_stopped = true;
  // No new connections first: a client that notices its connection close
  // and reconnects at once must not reach a daemon that is going away.
  if (m_listener.fd() >= 0) m_loop.Remove(m_listener.fd());
  m_listener.Close();
  // Numbers are copied first because ReleasePort() erases from m_sessions. Ports go before clients
  // so that writes still waiting can be answered while their clients are connected.
  std::vector<int32_t> open;
  for (const auto& item : m_sessions) open.push_back(item.first);
  for (int32_t number : open) ReleasePort(number, "daemon stopping");
  std::vector<ClientId> ids;
  for (const auto& item : m_clients) ids.push_back(item.first);
  for (ClientId id : ids) Disconnect(id, "daemon stopping");
  // The loop above has ended the clients these entries name, so nothing is left to carry out.
  m_doomed.clear();
  // The tracker stops after the ports are released, since ReleasePort() looks them up in its
  // registry.
  m_devices.Stop();
  if (m_signalFd >= 0) {
    m_loop.Remove(m_signalFd);
    close(m_signalFd);
    m_signalFd = -1;
  }
}

void Server::RunDeferred() {
  // Ends of clients asked for while their sessions were in use.
  if (m_reapTimer) m_loop.CancelTimer(m_reapTimer);
  m_reapTimer = 0;
  std::vector<std::pair<ClientId, std::string>> doomed;
  // Swapping leaves m_doomed empty before the first Disconnect(), so an end requested during this
  // loop goes to a fresh list instead of changing the one being walked.
  doomed.swap(m_doomed);
  for (const auto& item : doomed) Disconnect(item.first, item.second);
}

// ---- Clients ---------------------------------------------------------------

ClientSession* Server::FindClient(ClientId id) {
  auto found = m_clients.find(id);
  if (found == m_clients.end()) return nullptr;
  return found->second.get();
}

void Server::LogRepeated(LogLevel level, const std::string& source,
                         LogKind kind, const std::string& line) {
  // The level is tested first, so a line that would not be printed uses up none of the source's
  // allowance.
  if (!LogEnabled(level)) return;
  uint64_t suppressed = 0;
  if (!m_repeats.Allow(source, kind, NowMs(), &suppressed)) return;
  Log(level, "%s%s", line.c_str(), Suppressed(suppressed).c_str());
}

bool Server::AtClientLimit() {
  // Clients about to be cut do not count either.
  const size_t live = m_clients.size() > m_doomed.size()
                          ? m_clients.size() - m_doomed.size()
                          : 0;
  // With 256 sessions of which one is doomed, 255 are live and the newcomer is let in, leaving 257
  // in the map until the deferred end runs.
  if (live < kMaxClients) return false;
  // Clients that have closed but were not read yet do not count.
  std::vector<ClientId> gone;
  for (const auto& item : m_clients) {
    char byte;
    // Peeking leaves a waiting message in place for ReadClient(). A return of 0 means the peer has
    // closed; an open but silent client gives -1, and one with unread messages gives a positive
    // number and keeps its place.
    if (recv(item.second->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
      gone.push_back(item.first);
  }
  // Ending clients directly is possible here because AcceptClients() holds no session; the ids are
  // collected first since Disconnect() erases from the map.
  for (ClientId id : gone) Disconnect(id, "closed by the client");
  return m_clients.size() >= kMaxClients;
}

void Server::AcceptClients() {
  // A few per turn: clients already connected are served in between.
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    int fd = accept4(m_listener.fd(), nullptr, nullptr,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        LogRepeated(LogLevel::kWarn, "accept", kLogRefused,
                    "accept failed: " + Errno(errno));
      return;
    }
    // Until AdoptClient() takes it, the descriptor belongs to this loop, so each refusal closes
    // it. Permission is checked before the client limit, so a peer without access never causes the
    // scan of existing clients.
    PeerIdentity peer;
    if (!GetPeerIdentity(fd, &peer)) {
      LogRepeated(LogLevel::kWarn, "?", kLogRefused,
                  "client refused: no credentials (" + Errno(errno) + ")");
      close(fd);
      continue;
    }
    const std::string source =
        "uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid);
    if (!PeerAllowed(peer, m_uid, m_listener.hasGroup(), m_listener.group())) {
      LogRepeated(LogLevel::kWarn, source, kLogRefused,
                  "client refused: " + Printable(peer.Describe()) +
                      " is not root, not us and not in the socket's group");
      close(fd);
      continue;
    }
    if (AtClientLimit()) {
      LogRepeated(LogLevel::kWarn, source, kLogRefused,
                  "client refused: " + Printable(peer.Describe()) +
                      ": already " + std::to_string(m_clients.size()) +
                      " clients");
      close(fd);
      continue;
    }
    AdoptClient(fd, peer);
  }
}

ClientId Server::AdoptClient(int fd, const PeerIdentity& peer) {
  // A Port marks "no owner" with client id 0, so an id handed out here must never be 0.
  const ClientId id = m_nextClientId++;
  auto client = std::make_unique<ClientSession>(id, fd, peer);
  client->events = EPOLLIN | EPOLLRDHUP;
  // The callback captures the id, not the session, so an event that arrives after the client has
  // ended finds nothing in OnClientEvent(). The map entry is made below, before control returns to
  // the loop.
  m_loop.Add(fd, client->events,
             [this, id](uint32_t events) { OnClientEvent(id, events); });
  LogRepeated(LogLevel::kInfo, client->source(), kLogConnect,
              "client connected: " + client->who());
  m_clients[id] = std::move(client);
  // The stall check runs while there are clients: the first one starts it, and
  // CheckStalledClients() sets it again until the map is empty.
  if (!m_stallTimer)
    m_stallTimer = m_loop.AddTimer(kStallCheckMs, [this] {
      m_stallTimer = 0;
      CheckStalledClients();
    });
  return id;
}

// Messages for an unknown or closing client are dropped without an answer.
void Server::Deliver(ClientId id, const char* message, size_t length) {
  if (ClientSession* client = FindClient(id))
    if (!client->closing()) HandleMessage(*client, message, length);
}

size_t Server::QueuedFor(ClientId id) {
  ClientSession* client = FindClient(id);
  return client ? client->queuedBytes() : 0;
}

void Server::OnClientEvent(ClientId id, uint32_t events) {
  ClientSession* client = FindClient(id);
  if (!client) return;
  // Output goes first, as it may drain the queue below the low-water mark and set EPOLLIN again,
  // which lets the same event go on to read. A hang-up or error also comes here, so a send failure
  // shows up at once.
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
    std::string error;
    if (!client->Flush(NowMs(), &error)) {
      RequestDisconnect(*client, "send failed: " + error);
      return;
    }
    AfterQueueChange(*client);
  }
  if (client->closing()) return;
  // Tests the interest as it is now, after the flush: a client held back by backpressure is not
  // read even when its socket reports a hang-up.
  if ((client->events & EPOLLIN) &&
      (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
    ReadClient(*client);
}

void Server::ReadClient(ClientSession& client) {
  // One byte more than the largest message tells an oversize one apart
  // (MSG_TRUNC also reports its real length).
  static char buffer[FRAME_BUFFER_SIZE + 1];
  for (int turn = 0; turn < kMessagesPerTurn; ++turn) {
    // Stops as soon as the client is to go or must read its answers first.
    if (client.closing() || !(client.events & EPOLLIN)) return;
    ssize_t got =
        recv(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      RequestDisconnect(client, "receive failed: " + Errno(errno));
      return;
    }
    // Also a message of 0 bytes, which cannot be told from the close.
    if (got == 0) {
      RequestDisconnect(client, "closed by the client");
      return;
    }
    // With MSG_TRUNC the length can exceed the buffer, so it must be checked before any byte is
    // reached through it.
    HandleMessage(client, buffer, static_cast<size_t>(got));
  }
}

void Server::NoteFault(ClientSession& client, unsigned fault,
                       const std::string& detail) {
  // The first fault of a kind is a warning and later ones go to the debug log, so a client that
  // repeats a mistake does not fill the log.
  if (!client.FirstFault(fault)) {
    LOG_DEBUG("client %s: %s", client.who().c_str(), detail.c_str());
    return;
  }
  LOG_WARN("client %s: %s (further ones are logged with --verbose)",
           client.who().c_str(), detail.c_str());
}

void Server::HandleMessage(ClientSession& client, const char* message,
                           size_t length) {
  FrameHeader header;
  // The code below takes lSize as the true payload length, so the frame check has to come before
  // any use of the header.
  FrameFault fault = CheckClientMessage(message, length, &header);
  if (fault != FrameFault::kNone) {
    NoteFault(client, kFaultFrame + static_cast<unsigned>(fault),
              "dropped a bad message of " + std::to_string(length) +
                  " bytes: " + FrameFaultText(fault));
    return;
  }
  // A wrong clock is noted but the frame is still carried out, unlike the fault above.
  if (TimestampOffClock(header.dTimeStamp, GetFrameClock()))
    NoteFault(client, kFaultClock,
              "frame time stamp is not on our clock (ignored)");
  const char* payload = message + FRAME_HEADER_SIZE;
  LOG_DEBUG("client %s: frame command %d port %d size %d", client.who().c_str(),
            header.lCommandType, header.lPort, header.lSize);
  switch (header.lCommandType) {
    case COMMAND_TYPE_CONTROL: {
      // Text up to a zero byte, if the client sent one.
      std::string text(payload, strnlen(payload, header.lSize));
      HandleControl(client, header, text);
      break;
    }
    case COMMAND_TYPE_PORT_DATA:
      HandleWrite(client, header, payload);
      break;
    default:
      NoteFault(client, kFaultUnexpectedCommand,
                "dropped a frame of command type " +
                    std::to_string(header.lCommandType) +
                    ", which only the daemon sends");
      break;
  }
}

// Requests are matched by their whole text, and the reply carries the port number of the request.
// The operation runs before its answer is encoded, so the answer reports the finished result.
void Server::HandleControl(ClientSession& client, const FrameHeader& header,
                           const std::string& text) {
  const int32_t port = header.lPort;
  if (text == QERN_REQUEST_ENUMERATE) {
    Answer(client, port, Enumerate());
  } else if (text == QERN_REQUEST_OPEN) {
    Answer(client, port, OpenPort(client, port));
  } else if (text == QERN_REQUEST_CLOSE) {
    Answer(client, port, ClosePortFor(client, port));
  } else if (text == QERN_REQUEST_GETPORTSTATE) {
    Answer(client, port, PortState(client, port));
  } else if (text == QERN_REQUEST_CLIENT_DISCONNECT) {
    // No answer: the client does not wait for one, and it would be taken
    // as the answer to its next request.
    LogRepeated(LogLevel::kInfo, client.source(), kLogGoodbye,
                "client " + client.who() + " says goodbye");
    CloseClientPorts(client, "client said goodbye");
  } else {
    std::string shown = text.substr(0, 40);
    // Bytes from 0x80 up become dots whether char is signed or not: 0xE9 is either -23, below
    // 0x20, or 233, above 0x7e.
    for (char& c : shown)
      if (c < 0x20 || c > 0x7e) c = '.';
    NoteFault(
        client, kFaultUnknownRequest,
        "unknown request \"" + shown + "\" for port " + std::to_string(port));
    Answer(client, port, FailedAnswer("unknown request"));
  }
}

void Server::HandleWrite(ClientSession& client, const FrameHeader& header,
                         const char* payload) {
  const int32_t number = header.lPort;
  PortSession* session = FindSession(number);
  // A port that is closed and one owned by another client get the same answer.
  if (!session || session->owner() != client.id()) {
    LOG_DEBUG("client %s: write to port %d, which it has not open",
              client.who().c_str(), number);
    SendResult(client.id(), number, FailedAnswer("port not open"));
    return;
  }
  const size_t size = static_cast<size_t>(header.lSize);
  // The payload is copied into the queue because it points into the shared receive buffer.
  if (!session->QueueWrite(client.id(), std::string(payload, size),
                           NowMs() + kWriteAnswerMs)) {
    LogRepeated(LogLevel::kWarn, client.source(), kLogWriteQueueFull,
                "port " + std::to_string(number) + " (" + session->path() +
                    "): write queue full, refusing " + std::to_string(size) +
                    " bytes");
    SendResult(client.id(), number, FailedAnswer("write queue full"));
    return;
  }
  // Tries the tty at once, so a write it can take whole is answered in this turn. The session may
  // be gone afterwards and must not be used again.
  FlushPort(number);
}

// A failed send or an overfull queue marks the client as closing but does not destroy it, so
// callers may go on using their reference. Later frames for it are dropped by the first test.
void Server::Send(ClientSession& client, std::string frame) {
  if (client.closing()) return;
  std::string error;
  if (!client.Send(std::move(frame), NowMs(), &error)) {
    RequestDisconnect(client, "send failed: " + error);
    return;
  }
  if (client.queuedBytes() > m_options.clientQueueLimit) {
    LogRepeated(LogLevel::kWarn, client.source(), kLogCutSlow,
                "client " + client.who() +
                    " does not read: " + std::to_string(client.queuedBytes()) +
                    " bytes waiting, disconnecting");
    RequestDisconnect(client, "send queue full");
    return;
  }
  AfterQueueChange(client);
}

void Server::AfterQueueChange(ClientSession& client) {
  // Backpressure: above the high-water mark neither its ports nor its
  // requests are read; below the low-water mark both are again.
  const bool full = client.queuedBytes() > m_highWater;
  const bool drained = client.queuedBytes() <= m_lowWater;
  if (full) SetClientPortsPaused(client, true);
  if (drained) SetClientPortsPaused(client, false);
  uint32_t events = client.events;
  // EPOLLRDHUP goes together with EPOLLIN: a half-closed client that is not being read would
  // otherwise wake the loop again and again.
  if (full) events &= ~static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP);
  if (drained) events |= EPOLLIN | EPOLLRDHUP;
  // EPOLLOUT is wanted only while something is queued, because an idle socket is nearly always
  // writable and would keep the loop spinning.
  if (client.hasQueued())
    events |= EPOLLOUT;
  else
    events &= ~static_cast<uint32_t>(EPOLLOUT);
  if (events != client.events) {
    client.events = events;
    UpdateClientEvents(client);
  }
}

void Server::UpdateClientEvents(ClientSession& client) {
  m_loop.Modify(client.fd(), client.events);
}

void Server::SetClientPortsPaused(ClientSession& client, bool paused) {
  for (int32_t number : client.openPorts())
    if (PortSession* session = FindSession(number)) session->SetPaused(paused);
}

void Server::Answer(ClientSession& client, int32_t port,
                    const std::string& text) {
  LOG_DEBUG("answer to %s for port %d: %s", client.who().c_str(), port,
            text.size() < 200 && text.find('\0') == std::string::npos
                ? text.c_str()
                : "(binary)");
  Send(client,
       EncodeFrame(port, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, text));
}

// Takes an id because the client may have ended between queueing its write and the result.
void Server::SendResult(ClientId id, int32_t port, const std::string& text) {
  ClientSession* client = FindClient(id);
  if (!client) return;
  LOG_DEBUG("write result to %s for port %d: %s", client->who().c_str(), port,
            text.c_str());
  Send(*client,
       EncodeFrame(port, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_CONTROL, text));
}

void Server::SendResults(int32_t port,
                         const std::vector<WriteAnswer>& answers) {
  for (const WriteAnswer& answer : answers)
    SendResult(answer.client, port, answer.text);
}

void Server::Broadcast(int32_t port, const std::string& text) {
  const std::string frame =
      EncodeFrame(port, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, text);
  // Walking the map while sending works because Send() never erases a client, even when sending
  // fails.
  for (auto& item : m_clients) Send(*item.second, frame);
}

// The first reason given is the one logged; later requests for the same client are ignored. The
// zero-delay timer runs RunDeferred() from the loop, after the current callback has returned.
void Server::RequestDisconnect(ClientSession& client,
                               const std::string& reason) {
  if (client.closing()) return;
  client.MarkClosing();
  m_doomed.emplace_back(client.id(), reason);
  if (!m_reapTimer)
    m_reapTimer = m_loop.AddTimer(0, [this] {
      m_reapTimer = 0;
      RunDeferred();
    });
}

void Server::Disconnect(ClientId id, const std::string& reason) {
  auto found = m_clients.find(id);
  if (found == m_clients.end()) return;
  // Out of the map first: nothing said while its ports close reaches it.
  std::unique_ptr<ClientSession> client = std::move(found->second);
  m_clients.erase(found);
  LogRepeated(LogLevel::kInfo, client->source(), kLogDisconnect,
              "client disconnected: " + client->who() + " (" + reason + ")");
  CloseClientPorts(*client, "its client went away");
  // The descriptor leaves the loop while the session still exists; the session is destroyed when
  // this function returns.
  m_loop.Remove(client->fd());
}

void Server::CheckStalledClients() {
  const int64_t now = NowMs();
  std::vector<ClientSession*> stalled;
  for (auto& item : m_clients) {
    const int64_t since = item.second->stalledSince();
    // A stalledSince() of 0 means nothing is overdue. With the default limit, a client stalled
    // since 5000 is picked at 35000.
    if (since != 0 && now - since >= m_options.clientIdleTimeoutMs)
      stalled.push_back(item.second.get());
  }
  for (ClientSession* client : stalled) {
    LogRepeated(LogLevel::kWarn, client->source(), kLogCutSlow,
                "client " + client->who() +
                    " does not read: nothing taken for " +
                    std::to_string(now - client->stalledSince()) +
                    " ms, disconnecting");
    RequestDisconnect(*client, "reads nothing");
  }
  if (!m_clients.empty())
    m_stallTimer = m_loop.AddTimer(kStallCheckMs, [this] {
      m_stallTimer = 0;
      CheckStalledClients();
    });
}

// ---- Requests --------------------------------------------------------------

std::string Server::Enumerate() {
  EnumerateResult result =
      EncodeEnumerate(m_devices.registry().EnumerateEntries());
  if (result.droppedEntries + result.droppedItems > 0) {
    // Logged once in the life of the server, as a list that is too long would be cut again on each
    // request.
    if (!m_loggedEnumerateCut)
      LOG_WARN(
          "ENUMERATE answer cut to %zu bytes: %zu devices and %zu ports "
          "left out",
          kEnumerateLimit, result.droppedEntries, result.droppedItems);
    m_loggedEnumerateCut = true;
  }
  return result.payload;
}

const std::vector<TtyHolder>& Server::Holders(Port& port, bool recheckNow) {
  // Naming who holds a tty costs a look through every process's
  // descriptors: done at most once a second per tty, however often
  // clients ask. Holders once found are checked again on their own
  // (cheap) at most every kHolderRecheckMs, or at once before an OPEN.
  HolderEntry& entry = m_holders[port.path];
  const int64_t now = NowMs();
  if (!entry.holders.empty() &&
      (recheckNow || now - entry.checkedAt >= kHolderRecheckMs)) {
    std::vector<TtyHolder> still;
    for (const TtyHolder& holder : entry.holders)
      if (StillHolds(holder.pid, port.path)) still.push_back(holder);
    entry.holders = std::move(still);
    entry.checkedAt = now;
  }
  if (entry.holders.empty() && now - entry.scannedAt >= kHolderCacheMs) {
    entry.holders = FindTtyHolders(port.path);
    entry.scannedAt = now;
    entry.checkedAt = now;
  }
  port.holder = DescribeHolders(entry.holders);
  // Kept for ENUMERATE, which looks up no holders itself.
  port.heldByOther = !entry.holders.empty();
  port.holders = entry.holders;
  return entry.holders;
}

// Opening succeeds again for a client that already owns the port, without touching the tty. For
// others the order is: another client, then another program, then the actual open.
std::string Server::OpenPort(ClientSession& client, int32_t number) {
  Port* port = m_devices.registry().FindPort(number);
  if (!port) return FailedAnswer("no such port");
  if (port->ownerClient == client.id()) return QERN_ANSWER_SUCCEED;
  if (port->ownerClient != 0) {
    LogRepeated(LogLevel::kInfo, client.source(), kLogOpenRefused,
                "client " + client.who() + ": OPEN of port " +
                    std::to_string(number) +
                    " refused: open by another client");
    return FailedAnswer("port " + std::to_string(number) +
                        " is open by another client");
  }
  std::string failure;
  std::unique_ptr<TtyPort> tty;
  int baud = 0;
  // The recheck covers holders already known; a program that took the tty within the last second
  // can still be missed, and then the open below runs into its lock.
  const std::vector<TtyHolder>& holders = Holders(*port, true);
  if (!holders.empty()) {
    // The words "held by another program" are searched for further down to set heldByOther, so the
    // wording has to stay the same in both places.
    failure = FailedAnswer(port->path + " is held by another program (" +
                           DescribeHolders(holders) + ")");
  } else {
    // Its own earlier descriptor, still draining, would hold the lock.
    m_lingering.CloseNow(port->path);
    const Device* device = m_devices.registry().FindDevice(port->deviceKey);
    baud =
        BaudFor(m_options, port->path, device ? device->name : std::string());
    tty = TtyPort::Open(port->path, baud, &failure, false);
    // Locked by a program not seen a moment ago: name it when it can be.
    if (!tty &&
        failure == FailedAnswer(port->path + " is held by another program") &&
        !Holders(*port, false).empty())
      failure += " (" + port->holder + ")";
  }
  // Kept for ENUMERATE (which looks up no holders itself).
  port->heldByOther =
      !tty && failure.find("held by another program") != std::string::npos;
  // After a lock failure the holders are kept for listing; otherwise old names would remain on a
  // port no longer held.
  if (!port->heldByOther) port->holders.clear();
  if (!tty) {
    LogRepeated(LogLevel::kWarn, client.source(), kLogOpenRefused,
                "client " + client.who() + ": cannot open port " +
                    std::to_string(number) + ": " + failure);
    return failure;
  }
  port->holder.clear();
  // Ownership is recorded in three places: the port's ownerClient, the client's openPorts() and
  // m_sessions. They are set together here and undone together in ReleasePort().
  port->ownerClient = client.id();
  client.openPorts().insert(number);
  m_sessions[number] = std::make_unique<PortSession>(
      m_loop, m_lingering, number, client.id(), std::move(tty),
      [this, number](uint32_t events) { OnTtyEvent(number, events); },
      [this, number] { OnWriteDeadline(number); });
  // A client above its high-water mark gets the port paused from the start.
  if (client.queuedBytes() > m_highWater) m_sessions[number]->SetPaused(true);
  LogRepeated(LogLevel::kInfo, client.source(), kLogPortOpenClose,
              "port " + std::to_string(number) + " (" + port->path + ", " +
                  std::to_string(baud) + " baud) opened by " + client.who());
  return QERN_ANSWER_SUCCEED;
}

std::string Server::ClosePortFor(ClientSession& client, int32_t number) {
  Port* port = m_devices.registry().FindPort(number);
  if (!port) return FailedAnswer("no such port");
  // Closing a port that is not open succeeds as well, so a client may repeat the request; only a
  // port of another client is refused.
  if (port->ownerClient == client.id()) {
    ReleasePort(number, "closed by its client", client.source());
    return QERN_ANSWER_SUCCEED;
  }
  if (port->ownerClient != 0)
    return FailedAnswer("port " + std::to_string(number) +
                        " is open by another client");
  return QERN_ANSWER_SUCCEED;  // not open: nothing to do
}

std::string Server::PortState(ClientSession& client, int32_t number) {
  Port* port = m_devices.registry().FindPort(number);
  if (!port) return QERN_STATE_PORTNOFOUND;
  if (port->ownerClient == client.id()) return QERN_STATE_PORTOPEN;
  if (port->ownerClient != 0) return QERN_STATE_PORTBUSY;
  // Uses the cached holders, so the state may lag slightly behind. OpenPort() checks again, so a
  // free port reported here is no promise that an OPEN will succeed.
  if (!Holders(*port, false).empty()) {
    LOG_DEBUG("port %d (%s) is held by another program (%s)", number,
              port->path.c_str(), port->holder.c_str());
    return QERN_STATE_PORTBUSY;
  }
  return QERN_STATE_PORTFREE;
}

void Server::CloseClientPorts(ClientSession& client, const char* reason) {
  // Works on a copy because ReleasePort() erases from openPorts() while the client is still in the
  // map. When Disconnect() has already taken it out, nothing is erased there and the clear() at
  // the end does it.
  const std::set<int32_t> ports = client.openPorts();
  for (int32_t number : ports) {
    PortSession* session = FindSession(number);
    if (session && session->owner() == client.id())
      ReleasePort(number, reason, client.source());
  }
  client.openPorts().clear();
}

// ---- Ports -----------------------------------------------------------------

PortSession* Server::FindSession(int32_t number) {
  auto found = m_sessions.find(number);
  return found == m_sessions.end() ? nullptr : found->second.get();
}

void Server::OnTtyEvent(int32_t number, uint32_t events) {
  // Flushing may hang up and release the port, so ReadTty() looks the session up again instead of
  // receiving a pointer.
  if (events & EPOLLOUT) FlushPort(number);
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadTty(number, events);
}

void Server::ReadTty(int32_t number, uint32_t events) {
  static char buffer[kMaxPayload];
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    // Looked up again on each turn, since sending the last chunk may have pushed the owner over
    // its high-water mark and paused this port. The remaining input then stays in the driver.
    PortSession* session = FindSession(number);
    if (!session || session->paused()) return;
    ssize_t got = session->Read(buffer, sizeof buffer);
    // One read makes one frame, as the buffer is exactly the largest payload. Without an owner to
    // send to, the bytes are read and dropped.
    if (got > 0) {
      if (ClientSession* owner = FindClient(session->owner())) {
        LOG_DEBUG("port %d: %zd bytes for %s", number, got,
                  owner->who().c_str());
        Send(*owner, EncodeFrame(number, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT,
                                 buffer, static_cast<size_t>(got)));
      }
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Hung up with nothing left to read.
      if (events & (EPOLLHUP | EPOLLERR)) m_devices.HangUp(number, "hang-up");
      return;
    }
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes or an unexpected error ends the port at once, with no wait for a hang-up
    // event.
    m_devices.HangUp(number, got == 0 ? "end of file" : Errno(errno));
    return;
  }
}

void Server::FlushPort(int32_t number) {
  PortSession* session = FindSession(number);
  if (!session) return;
  PortSession::FlushOutcome outcome = session->Flush();
  // The session is not touched again: answering may cost clients their
  // connection (carried out later) and the hang-up releases the port.
  SendResults(number, outcome.answers);
  if (!outcome.failure.empty()) m_devices.HangUp(number, outcome.failure);
}

// Expired writes are answered before the flush, so results reach the client in the order its
// writes were queued. The flush then gives the writes behind them their chance and brings the
// epoll interest up to date.
void Server::OnWriteDeadline(int32_t number) {
  PortSession* session = FindSession(number);
  if (!session) return;
  std::vector<WriteAnswer> answers = session->ExpireWrites(NowMs());
  SendResults(number, answers);
  FlushPort(number);
}

void Server::ReleasePort(int32_t number, const std::string& reason,
                         const std::string& source) {
  auto found = m_sessions.find(number);
  // A second release of the same port ends here, so a hang-up and a close that meet do no harm.
  if (found == m_sessions.end()) return;
  // The port is let go of completely before anyone is told.
  std::unique_ptr<PortSession> session = std::move(found->second);
  m_sessions.erase(found);
  // The waiting writes and the path are taken out before reset() destroys the session, whose
  // destructor drops the writes and hands the tty to m_lingering.
  std::vector<WriteAnswer> unanswered = session->TakeUnanswered();
  const std::string path = session->path();
  if (ClientSession* owner = FindClient(session->owner()))
    owner->openPorts().erase(number);
  Port* port = m_devices.registry().FindPort(number);
  // The port may have left the registry already. Otherwise it becomes free before the answers go
  // out, so a client that reopens it on hearing of the close is not told it is still open.
  if (port && port->ownerClient == session->owner()) port->ownerClient = 0;
  session.reset();
  const std::string line =
      "port " + std::to_string(number) + " (" + path + ") closed: " + reason;
  // Only what a client asked for can be repeated at will.
  if (source.empty())
    LOG_INFO("%s", line.c_str());
  else
    LogRepeated(LogLevel::kInfo, source, kLogPortOpenClose, line);
  // Sent by client id, so during Disconnect() the results for the departed client are silently
  // dropped.
  SendResults(number, unanswered);
}

}  // namespace commmgr
