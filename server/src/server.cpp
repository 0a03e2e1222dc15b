#include "server.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backends.h"
#include "enumerate.h"
#include "log.h"

namespace commmgr {
namespace {

constexpr size_t kMaxClients = 256;
constexpr int kMessagesPerTurn = 32;  // then other clients get their turn
constexpr int kReadsPerTurn = 16;
constexpr size_t kPortWriteLimit = 64 * 1024;
// The library waits 1000 ms for a write result: answer before that.
constexpr int64_t kWriteAnswerMs = 900;
constexpr int64_t kLingerMs = 1000;
constexpr int64_t kLingerPollMs = 20;

constexpr const char kSucceed[] = "SUCCEED";

std::string Errno(int error) { return strerror(error); }

std::string InterfaceId(const ObservedInterface& interface) {
  return interface.key + '\n' + interface.path;
}

std::string PortList(const std::vector<int32_t>& ports) {
  std::string text;
  for (int32_t number : ports) {
    if (!text.empty()) text += ",";
    text += std::to_string(number);
  }
  return text;
}

}  // namespace

Server::Server(Options options) : m_options(std::move(options)) {}

Server::~Server() { Shutdown(); }

int Server::Run() {
  if (!Setup()) {
    Shutdown();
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
  return 0;
}

bool Server::Setup() {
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
  return SetupBackends();
}

bool Server::SetupSignals() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return false;
  m_signalFd = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (m_signalFd < 0) {
    LOG_ERROR("signalfd failed: %s", strerror(errno));
    return false;
  }
  m_loop.Add(m_signalFd, EPOLLIN, [this](uint32_t) {
    struct signalfd_siginfo info;
    while (read(m_signalFd, &info, sizeof info) == sizeof info) {
      LOG_INFO("caught %s, stopping", strsignal(info.ssi_signo));
      m_loop.Stop();
    }
  });
  return true;
}

bool Server::SetupBackends() {
  m_backends = MakeBackends(m_options);
  for (auto& backend : m_backends) {
    backend->SetChangeCallback([this] { Reconcile(); });
    std::string error;
    if (!backend->Start(&error)) {
      LOG_ERROR("%s backend: %s", backend->name(), error.c_str());
      return false;
    }
    DiscoveryBackend* raw = backend.get();
    m_loop.Add(raw->fd(), EPOLLIN, [raw](uint32_t) { raw->OnReadable(); });
    LOG_INFO("%s backend started", backend->name());
  }
  // What is there at start has settled long ago: serve it at once.
  Reconcile();
  for (auto& item : m_pending) item.second.deadline = 0;
  OnSettleTimer();
  return true;
}

void Server::Shutdown() {
  // No new connections first: a client that notices its connection close
  // and reconnects at once must not reach a daemon that is going away.
  if (m_listener.fd() >= 0) m_loop.Remove(m_listener.fd());
  m_listener.Close();
  for (auto& item : m_registry.ports())
    if (item.second.tty)
      ReleasePort(*m_registry.FindPort(item.first), "daemon stopping");
  for (auto& item : m_clients)
    if (!item.second->dead) Disconnect(*item.second, "daemon stopping");
  m_clients.clear();
  for (const auto& item : m_lingering) CloseTtyNow(item.first);
  m_lingering.clear();
  m_backends.clear();
  if (m_signalFd >= 0) {
    close(m_signalFd);
    m_signalFd = -1;
  }
}

// ---- Clients ---------------------------------------------------------------

Server::Client* Server::FindClient(int clientId) {
  auto found = m_clients.find(clientId);
  if (found == m_clients.end() || found->second->dead) return nullptr;
  return found->second.get();
}

void Server::AcceptClients() {
  for (;;) {
    int fd = accept4(m_listener.fd(), nullptr, nullptr,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        LOG_WARN("accept failed: %s", strerror(errno));
      return;
    }
    PeerIdentity peer;
    if (!GetPeerIdentity(fd, &peer)) {
      LOG_WARN("client refused: no credentials (%s)", strerror(errno));
      close(fd);
      continue;
    }
    if (!PeerAllowed(peer, m_uid, m_listener.hasGroup(), m_listener.group())) {
      LOG_WARN(
          "client refused: %s is not root, not us and not in the "
          "socket's group",
          peer.Describe().c_str());
      close(fd);
      continue;
    }
    if (m_clients.size() >= kMaxClients) {
      LOG_WARN("client refused: %s: already %zu clients",
               peer.Describe().c_str(), m_clients.size());
      close(fd);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->id = m_nextClientId++;
    client->fd = fd;
    client->peer = peer;
    client->who = peer.Describe();
    const int id = client->id;
    m_loop.Add(fd, EPOLLIN | EPOLLRDHUP,
               [this, id](uint32_t events) { OnClientEvent(id, events); });
    LOG_INFO("client connected: %s", client->who.c_str());
    m_clients[id] = std::move(client);
  }
}

void Server::OnClientEvent(int clientId, uint32_t events) {
  Client* client = FindClient(clientId);
  if (!client) return;
  if (events & EPOLLOUT) FlushClient(*client);
  if (client->dead) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
    ReadClient(*client);
}

void Server::ReadClient(Client& client) {
  // One byte more than the largest message tells an oversize one apart
  // (MSG_TRUNC also reports its real length).
  static char buffer[FRAME_BUFFER_SIZE + 1];
  for (int turn = 0; turn < kMessagesPerTurn && !client.dead; ++turn) {
    ssize_t got =
        recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      Disconnect(client, "receive failed: " + Errno(errno));
      return;
    }
    // Also a message of 0 bytes, which cannot be told from the close.
    if (got == 0) {
      Disconnect(client, "closed by the client");
      return;
    }
    const size_t length = static_cast<size_t>(got);
    HandleMessage(client, buffer, length);
  }
}

void Server::NoteFault(Client& client, unsigned fault,
                       const std::string& detail) {
  const unsigned bit = 1u << fault;
  if (client.loggedFaults & bit) {
    LOG_DEBUG("client %s: %s", client.who.c_str(), detail.c_str());
    return;
  }
  client.loggedFaults |= bit;
  LOG_WARN("client %s: %s (further ones are logged with --verbose)",
           client.who.c_str(), detail.c_str());
}

void Server::HandleMessage(Client& client, const char* message, size_t length) {
  FrameHeader header;
  FrameFault fault = CheckClientMessage(message, length, &header);
  if (fault != FrameFault::kNone) {
    NoteFault(client, kFaultFrame + static_cast<unsigned>(fault),
              "dropped a bad message of " + std::to_string(length) +
                  " bytes: " + FrameFaultText(fault));
    return;
  }
  if (TimestampOffClock(header.dTimeStamp, GetFrameClock()))
    NoteFault(client, kFaultClock,
              "frame time stamp is not on our clock (ignored)");
  const char* payload = message + FRAME_HEADER_SIZE;
  LOG_DEBUG("client %s: frame command %d port %d size %d", client.who.c_str(),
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

void Server::HandleControl(Client& client, const FrameHeader& header,
                           const std::string& text) {
  const int32_t port = header.lPort;
  if (text == "ENUMERATE") {
    Answer(client, port, Enumerate());
  } else if (text == "OPEN") {
    Answer(client, port, OpenPort(client, port));
  } else if (text == "CLOSE") {
    Answer(client, port, ClosePortFor(client, port));
  } else if (text == "GETPORTSTATE") {
    Answer(client, port, PortState(client, port));
  } else if (text == "CLIENT_DISCONNECT") {
    // No answer: the client does not wait for one, and it would be taken
    // as the answer to its next request.
    LOG_INFO("client %s says goodbye", client.who.c_str());
    CloseClientPorts(client, "client said goodbye");
  } else {
    std::string shown = text.substr(0, 40);
    for (char& c : shown)
      if (c < 0x20 || c > 0x7e) c = '.';
    NoteFault(
        client, kFaultUnknownRequest,
        "unknown request \"" + shown + "\" for port " + std::to_string(port));
    Answer(client, port, "FAILED: unknown request");
  }
}

void Server::HandleWrite(Client& client, const FrameHeader& header,
                         const char* payload) {
  const int32_t number = header.lPort;
  Port* port = m_registry.FindPort(number);
  if (!port || port->ownerClient != client.id || !port->tty) {
    LOG_DEBUG("client %s: write to port %d, which it has not open",
              client.who.c_str(), number);
    SendResult(client.id, number, "FAILED: port not open");
    return;
  }
  PortIo& io = m_io[number];
  const size_t size = static_cast<size_t>(header.lSize);
  if (io.queuedBytes + size > kPortWriteLimit) {
    LOG_WARN("port %d (%s): write queue full, refusing %zu bytes", number,
             port->path.c_str(), size);
    SendResult(client.id, number, "FAILED: write queue full");
    return;
  }
  PendingWrite write;
  write.clientId = client.id;
  write.data.assign(payload, size);
  write.deadline = NowMs() + kWriteAnswerMs;
  io.writes.push_back(std::move(write));
  io.queuedBytes += size;
  FlushPort(number);
}

void Server::Send(Client& client, std::string frame) {
  if (client.dead) return;
  if (client.outbox.empty()) {
    ssize_t sent = send(client.fd, frame.data(), frame.size(),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(frame.size())) return;
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      Disconnect(client, "send failed: " + Errno(sent < 0 ? errno : EIO));
      return;
    }
  }
  if (client.queuedBytes + frame.size() > m_options.clientQueueLimit) {
    LOG_WARN("client %s does not read: %zu bytes waiting, disconnecting",
             client.who.c_str(), client.queuedBytes);
    Disconnect(client, "send queue full");
    return;
  }
  const bool wasEmpty = client.outbox.empty();
  client.queuedBytes += frame.size();
  client.outbox.push_back(std::move(frame));
  if (wasEmpty) m_loop.Modify(client.fd, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
}

void Server::FlushClient(Client& client) {
  while (!client.outbox.empty()) {
    const std::string& frame = client.outbox.front();
    ssize_t sent = send(client.fd, frame.data(), frame.size(),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (sent != static_cast<ssize_t>(frame.size())) {
      Disconnect(client, "send failed: " + Errno(sent < 0 ? errno : EIO));
      return;
    }
    client.queuedBytes -= frame.size();
    client.outbox.pop_front();
  }
  m_loop.Modify(client.fd, EPOLLIN | EPOLLRDHUP);
}

void Server::Answer(Client& client, int32_t port, const std::string& text) {
  LOG_DEBUG("answer to %s for port %d: %s", client.who.c_str(), port,
            text.size() < 200 && text.find('\0') == std::string::npos
                ? text.c_str()
                : "(binary)");
  Send(client,
       EncodeFrame(port, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, text));
}

void Server::SendResult(int clientId, int32_t port, const std::string& text) {
  Client* client = FindClient(clientId);
  if (!client) return;
  LOG_DEBUG("write result to %s for port %d: %s", client->who.c_str(), port,
            text.c_str());
  Send(*client,
       EncodeFrame(port, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_CONTROL, text));
}

void Server::Broadcast(int32_t port, const std::string& text) {
  const std::string frame =
      EncodeFrame(port, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, text);
  std::vector<int> ids;
  for (auto& item : m_clients) ids.push_back(item.first);
  for (int id : ids)
    if (Client* client = FindClient(id)) Send(*client, frame);
}

void Server::Disconnect(Client& client, const std::string& reason) {
  if (client.dead) return;
  client.dead = true;
  LOG_INFO("client disconnected: %s (%s)", client.who.c_str(), reason.c_str());
  CloseClientPorts(client, "its client went away");
  m_loop.Remove(client.fd);
  close(client.fd);
  client.fd = -1;
  client.outbox.clear();
  // Callers up the stack may still hold the record: free it later.
  const int id = client.id;
  m_loop.AddTimer(0, [this, id] { m_clients.erase(id); });
}

// ---- Requests --------------------------------------------------------------

std::string Server::Enumerate() {
  EnumerateResult result = EncodeEnumerate(m_registry.EnumerateEntries());
  if (result.droppedEntries + result.droppedItems > 0) {
    if (!m_loggedEnumerateCut)
      LOG_WARN(
          "ENUMERATE answer cut to %zu bytes: %zu devices and %zu ports "
          "left out",
          kEnumerateLimit, result.droppedEntries, result.droppedItems);
    m_loggedEnumerateCut = true;
  }
  return result.payload;
}

std::string Server::OpenPort(Client& client, int32_t number) {
  Port* port = m_registry.FindPort(number);
  if (!port) return "FAILED: no such port";
  if (port->ownerClient == client.id) return kSucceed;
  if (port->ownerClient != 0) {
    LOG_INFO("client %s: OPEN of port %d refused: open by another client",
             client.who.c_str(), number);
    return "FAILED: port " + std::to_string(number) +
           " is open by another client";
  }
  // Its own earlier descriptor, still draining, would hold the lock.
  for (auto it = m_lingering.begin(); it != m_lingering.end(); ++it) {
    if (it->second == port->path) {
      CloseTtyNow(it->first);
      m_lingering.erase(it);
      break;
    }
  }
  const Device* device = m_registry.FindDevice(port->deviceKey);
  const int baud =
      BaudFor(m_options, port->path, device ? device->name : std::string());
  std::string failure;
  std::unique_ptr<TtyPort> tty = TtyPort::Open(port->path, baud, &failure);
  // Kept for ENUMERATE (who holds it is known from GETPORTSTATE only).
  port->heldByOther =
      !tty && failure.find("held by another program") != std::string::npos;
  if (!port->heldByOther) port->holders.clear();
  if (!tty) {
    LOG_WARN("client %s: cannot open port %d: %s", client.who.c_str(), number,
             failure.c_str());
    return failure;
  }
  const int fd = tty->fd();
  port->tty = std::move(tty);
  port->ownerClient = client.id;
  client.openPorts.insert(number);
  m_io[number] = PortIo();
  m_loop.Add(fd, EPOLLIN,
             [this, number](uint32_t events) { OnTtyEvent(number, events); });
  LOG_INFO("port %d (%s, %d baud) opened by %s", number, port->path.c_str(),
           baud, client.who.c_str());
  return kSucceed;
}

std::string Server::ClosePortFor(Client& client, int32_t number) {
  Port* port = m_registry.FindPort(number);
  if (!port) return "FAILED: no such port";
  if (port->ownerClient == client.id) {
    ReleasePort(*port, "closed by its client");
    return kSucceed;
  }
  if (port->ownerClient != 0)
    return "FAILED: port " + std::to_string(number) +
           " is open by another client";
  return kSucceed;  // not open: nothing to do
}

std::string Server::PortState(Client& client, int32_t number) {
  Port* port = m_registry.FindPort(number);
  if (!port) return "PORTNOFOUND";
  if (port->ownerClient == client.id) return "PORTOPEN";
  if (port->ownerClient != 0) return "PORTBUSY";
  std::vector<TtyHolder> holders = FindTtyHolders(port->path);
  // Kept for ENUMERATE, which looks up no holders itself.
  port->heldByOther = !holders.empty();
  port->holders = holders;
  if (!holders.empty()) {
    LOG_DEBUG("port %d (%s) is held by another program (%s)", number,
              port->path.c_str(), DescribeHolders(holders).c_str());
    return "PORTBUSY";
  }
  return "PORTFREE";
}

void Server::CloseClientPorts(Client& client, const char* reason) {
  std::set<int32_t> ports = client.openPorts;
  for (int32_t number : ports) {
    Port* port = m_registry.FindPort(number);
    if (port && port->ownerClient == client.id) ReleasePort(*port, reason);
  }
  client.openPorts.clear();
}

// ---- Ports -----------------------------------------------------------------

void Server::OnTtyEvent(int32_t number, uint32_t events) {
  if (events & EPOLLOUT) FlushPort(number);
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadTty(number, events);
}

void Server::ReadTty(int32_t number, uint32_t events) {
  static char buffer[kMaxPayload];
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    Port* port = m_registry.FindPort(number);
    if (!port || !port->tty) return;
    ssize_t got = read(port->tty->fd(), buffer, sizeof buffer);
    if (got > 0) {
      if (Client* owner = FindClient(port->ownerClient)) {
        LOG_DEBUG("port %d: %zd bytes for %s", number, got, owner->who.c_str());
        Send(*owner, EncodeFrame(number, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT,
                                 buffer, static_cast<size_t>(got)));
      }
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Hung up with nothing left to read.
      if (events & (EPOLLHUP | EPOLLERR)) HangUp(number, "hang-up");
      return;
    }
    if (got < 0 && errno == EINTR) continue;
    HangUp(number, got == 0 ? "end of file" : Errno(errno));
    return;
  }
}

void Server::SetTtyEvents(Port& port, PortIo& io, bool wantWrite) {
  if (io.wantWrite == wantWrite || !port.tty) return;
  io.wantWrite = wantWrite;
  m_loop.Modify(port.tty->fd(), EPOLLIN | (wantWrite ? EPOLLOUT : 0u));
}

void Server::FlushPort(int32_t number) {
  Port* port = m_registry.FindPort(number);
  if (!port || !port->tty) return;
  PortIo& io = m_io[number];
  while (!io.writes.empty()) {
    PendingWrite& head = io.writes.front();
    ssize_t written = write(port->tty->fd(), head.data.data() + head.done,
                            head.data.size() - head.done);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      SetTtyEvents(*port, io, true);
      ArmWriteTimer(number);
      return;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      const std::string why = Errno(errno);
      SendResult(head.clientId, number, "FAILED: write error: " + why);
      io.queuedBytes -= head.data.size();
      io.writes.pop_front();
      HangUp(number, "write error: " + why);
      return;
    }
    head.done += static_cast<size_t>(written);
    if (head.done < head.data.size()) continue;
    const int clientId = head.clientId;
    io.queuedBytes -= head.data.size();
    io.writes.pop_front();
    SendResult(clientId, number, kSucceed);
    // The answer may have cost the client its connection, and the port.
    port = m_registry.FindPort(number);
    if (!port || !port->tty) return;
  }
  SetTtyEvents(*port, io, false);
  ArmWriteTimer(number);
}

void Server::ArmWriteTimer(int32_t number) {
  PortIo& io = m_io[number];
  if (io.timer) m_loop.CancelTimer(io.timer);
  io.timer = 0;
  if (io.writes.empty()) return;
  io.timer = m_loop.AddTimer(io.writes.front().deadline - NowMs(),
                             [this, number] { OnWriteDeadline(number); });
}

void Server::OnWriteDeadline(int32_t number) {
  auto found = m_io.find(number);
  if (found == m_io.end()) return;
  PortIo& io = found->second;
  io.timer = 0;
  const int64_t now = NowMs();
  while (!io.writes.empty() && io.writes.front().deadline <= now) {
    PendingWrite& head = io.writes.front();
    const int clientId = head.clientId;
    const std::string text =
        "FAILED: write timed out (" + std::to_string(head.done) + " of " +
        std::to_string(head.data.size()) + " bytes written)";
    LOG_WARN("port %d: %s", number, text.c_str() + 8);
    io.queuedBytes -= head.data.size();
    io.writes.pop_front();
    SendResult(clientId, number, text);
    if (m_io.find(number) == m_io.end()) return;
  }
  FlushPort(number);
}

void Server::ReleasePort(Port& port, const std::string& reason) {
  if (!port.tty) return;
  const int32_t number = port.number;
  // The port is let go of completely before anyone is told: telling a
  // client may cost it its connection, which comes back here.
  std::deque<PendingWrite> unanswered;
  auto found = m_io.find(number);
  if (found != m_io.end()) {
    if (found->second.timer) m_loop.CancelTimer(found->second.timer);
    unanswered = std::move(found->second.writes);
    m_io.erase(found);
  }
  auto owner = m_clients.find(port.ownerClient);
  if (owner != m_clients.end()) owner->second->openPorts.erase(number);
  port.ownerClient = 0;
  const int fd = port.tty->fd();
  m_loop.Remove(fd);
  m_lingering[fd] = port.path;
  LingerClose(port.tty->TakeFd(), NowMs() + kLingerMs);
  port.tty.reset();
  LOG_INFO("port %d (%s) closed: %s", number, port.path.c_str(),
           reason.c_str());
  for (const PendingWrite& write : unanswered)
    SendResult(write.clientId, number, "FAILED: port closed");
}

void Server::LingerClose(int fd, int64_t giveUpAt) {
  // Bytes already answered with SUCCEED still go out, for up to a second.
  if (fd < 0) return;
  if (TtyOutputPending(fd) == 0 || NowMs() >= giveUpAt) {
    m_lingering.erase(fd);
    CloseTtyNow(fd);
    return;
  }
  m_loop.AddTimer(kLingerPollMs, [this, fd, giveUpAt] {
    if (m_lingering.count(fd)) LingerClose(fd, giveUpAt);
  });
}

void Server::HangUp(int32_t number, const std::string& why) {
  Port* port = m_registry.FindPort(number);
  if (!port) return;
  LOG_WARN("port %d (%s) hung up (%s): its device counts as pulled out", number,
           port->path.c_str(), why.c_str());
  const int64_t forget = std::max<int64_t>(1000, 3 * m_options.settleMs);
  m_suppressed[port->key + '\n' + port->path] = NowMs() + forget;
  m_loop.AddTimer(forget, [this] { Reconcile(); });
  RemoveDevice(port->deviceKey, "a port hung up");
  // A hung-up tty leaves a dangling link behind, which inotify does not
  // report: look again once the device has had time to go.
  m_loop.AddTimer(m_options.settleMs / 2, [this] {
    for (auto& backend : m_backends) backend->Rescan();
  });
  Reconcile();
}

// ---- Devices ---------------------------------------------------------------

Observation Server::MergedObservation() const {
  Observation merged;
  for (const auto& backend : m_backends)
    for (const auto& item : backend->current())
      merged[item.first] = item.second;
  return merged;
}

ObservedDevice Server::WithoutSuppressed(const ObservedDevice& device) const {
  ObservedDevice kept = device;
  kept.interfaces.clear();
  for (const ObservedInterface& interface : device.interfaces)
    if (m_suppressed.count(InterfaceId(interface)) == 0)
      kept.interfaces.push_back(interface);
  if (kept.interfaces.empty()) return ObservedDevice();
  return kept;
}

void Server::Reconcile() {
  const Observation merged = MergedObservation();
  // A hung-up interface counts again once it has been seen to go.
  std::set<std::string> stillSeen;
  for (const auto& item : merged)
    for (const ObservedInterface& interface : item.second.interfaces)
      stillSeen.insert(InterfaceId(interface));
  const int64_t now = NowMs();
  for (auto it = m_suppressed.begin(); it != m_suppressed.end();) {
    if (stillSeen.count(it->first) && it->second > now)
      ++it;
    else
      it = m_suppressed.erase(it);
  }

  std::set<std::string> keys;
  for (const auto& item : merged) keys.insert(item.first);
  for (const auto& item : m_registry.devices()) keys.insert(item.first);
  for (const auto& item : m_pending) keys.insert(item.first);

  for (const std::string& key : keys) {
    auto seenAt = merged.find(key);
    const ObservedDevice seen = seenAt == merged.end()
                                    ? ObservedDevice()
                                    : WithoutSuppressed(seenAt->second);
    ObservedDevice served = m_registry.Describe(key);
    if (seen == served) {
      m_pending.erase(key);
      continue;
    }
    auto pending = m_pending.find(key);
    if (pending != m_pending.end() && pending->second.seen == seen) continue;
    // Changed again: the settle time starts over.
    m_pending[key] = PendingDevice{now + m_options.settleMs, seen};
  }
  ArmSettleTimer();
}

void Server::ArmSettleTimer() {
  if (m_pending.empty()) {
    if (m_settleTimer) m_loop.CancelTimer(m_settleTimer);
    m_settleTimer = 0;
    return;
  }
  int64_t first = m_pending.begin()->second.deadline;
  for (const auto& item : m_pending)
    first = std::min(first, item.second.deadline);
  if (m_settleTimer && m_settleTimerAt == first) return;
  if (m_settleTimer) m_loop.CancelTimer(m_settleTimer);
  m_settleTimerAt = first;
  m_settleTimer = m_loop.AddTimer(first - NowMs(), [this] {
    m_settleTimer = 0;
    OnSettleTimer();
  });
}

void Server::OnSettleTimer() {
  const int64_t now = NowMs();
  std::vector<std::pair<std::string, ObservedDevice>> due;
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    if (it->second.deadline <= now) {
      due.emplace_back(it->first, std::move(it->second.seen));
      it = m_pending.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& item : due) ApplyDevice(item.first, item.second);
  ArmSettleTimer();
}

void Server::ApplyDevice(const std::string& key, const ObservedDevice& seen) {
  if (seen.interfaces.empty()) {
    RemoveDevice(key, "removed");
    return;
  }
  const Device* before = m_registry.FindDevice(key);
  const bool wasServed = before != nullptr;
  const int32_t firstBefore = before ? before->firstPort() : -1;
  DeviceRegistry::Change change = m_registry.Update(seen);
  for (Port& port : change.removed) {
    LOG_INFO("port %d (%s) of %s went away", port.number, port.path.c_str(),
             seen.name.c_str());
    ReleasePort(port, "its interface went away");
  }
  const Device* device = m_registry.FindDevice(key);
  if (!device) {
    if (wasServed) Broadcast(firstBefore, "PULLOUT");
    return;
  }
  if (change.added.empty()) return;
  std::vector<std::string> paths;
  for (int32_t number : change.added)
    paths.push_back(m_registry.FindPort(number)->path);
  LOG_INFO("device \"%s\" %s: ports %s", device->name.c_str(),
           wasServed ? "gained interfaces" : "inserted",
           PortList(device->ports).c_str());
  for (int32_t number : change.added)
    LOG_INFO("  port %d: %s", number,
             m_registry.FindPort(number)->path.c_str());
  // Also for interfaces that came late: clients list the ports again.
  Broadcast(device->firstPort(), "INSERT");
}

void Server::RemoveDevice(const std::string& key, const std::string& reason) {
  const Device* device = m_registry.FindDevice(key);
  if (!device) return;
  const std::string name = device->name;
  const int32_t firstPort = device->firstPort();
  std::vector<Port> ports = m_registry.Remove(key);
  for (Port& port : ports) ReleasePort(port, "its device went away");
  LOG_INFO("device \"%s\" pulled out (%s): first port %d", name.c_str(),
           reason.c_str(), firstPort);
  Broadcast(firstPort, "PULLOUT");
}

}  // namespace commmgr
