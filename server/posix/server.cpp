/*
 * Runs the daemon from setup through the epoll loop to teardown. Setup registers the stop signals,
 * opens the listener and starts the manager, in that order, and gives up at the first failure.
 * While the loop runs, a readable listening socket leads to AcceptClients, which checks the peer's
 * identity and the client limit before the manager gets the connection as a SocketLink. A stop
 * signal only ends the loop; Shutdown then does the cleanup.
 */
#include "server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backends.h"
#include "socket_link.h"
#include "stderr_writer.h"

namespace commmgr {
namespace {

constexpr int kAcceptsPerTurn = 4;  // then connected clients are served

std::string Errno(int error) { return strerror(error); }

ClientIdentity IdentityOf(const PeerIdentity& peer) {
  return ClientIdentity{
      Printable(peer.Describe()),
      "uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid)};
}

}  // namespace

Server::Server(Options options)
    : m_options(std::move(options)),
      m_log(m_options.logRepeatWindowMs),
      m_manager(m_options, m_loop, m_holders, m_ttys) {
  // Harmless after main's own call, since the writer is made once; it also serves a Server that is
  // built without main.
  UseStderrWriter();
  for (auto& backend : MakeBackends(m_options, m_loop))
    m_manager.AddBackend(std::move(backend));
}

Server::~Server() { Shutdown(); }

int Server::Run() {
  // Setup may fail halfway, with the listener already open, so the same Shutdown cleans up here.
  // The flush gives the error line up to a second to get out.
  if (!Setup()) {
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
  m_uid = geteuid();
  if (!m_loop.ok()) {
    LOG_ERROR("epoll_create1 failed: %s", strerror(errno));
    return false;
  }
  m_stopSignal = m_loop.OnStopSignal([this](const std::string& name) {
    LOG_INFO("caught %s, stopping", name.c_str());
    m_loop.Stop();
  });
  if (!m_stopSignal) return false;
  std::string error;
  if (!m_listener.Open(m_options, &error)) {
    LOG_ERROR("%s", error.c_str());
    return false;
  }
  m_listenWatch = m_loop.Watch(m_listener.fd(), EPOLLIN,
                               [this](uint32_t) { AcceptClients(); });
  return StartDevicesOnly();
}

bool Server::StartDevicesOnly() {
  std::string error;
  if (!m_manager.Start(&error)) {
    LOG_ERROR("%s", error.c_str());
    return false;
  }
  return true;
}

void Server::Shutdown() {
  // Run() calls this and the destructor calls it again; the flag turns the second call into
  // nothing.
  if (m_stopped) return;
  m_stopped = true;
  // No new connections first: a client that notices its connection close
  // and reconnects at once must not reach a daemon that is going away.
  m_listenWatch.Reset();
  m_listener.Close();
  m_manager.Stop();
  m_stopSignal.Reset();
}

void Server::AcceptClients() {
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    // Both flags are set by the accept itself, so the descriptor is never briefly blocking or
    // inheritable; SocketLink expects a non-blocking socket.
    int fd = accept4(m_listener.fd(), nullptr, nullptr,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // An empty queue or an interrupted call is normal and ends the turn without a log line.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        m_log.Line(LogLevel::kWarn, "accept", LogKind::kRefused,
                   "accept failed: " + Errno(errno));
      return;
    }
    PeerIdentity peer;
    // Until AdoptClient the descriptor belongs to this loop, so each refusal below has to close it
    // before moving on.
    if (!GetPeerIdentity(fd, &peer)) {
      m_log.Line(LogLevel::kWarn, "?", LogKind::kRefused,
                 "client refused: no credentials (" + Errno(errno) + ")");
      close(fd);
      continue;
    }
    const ClientIdentity identity = IdentityOf(peer);
    if (!PeerAllowed(peer, m_uid, m_listener.hasGroup(), m_listener.group())) {
      m_log.Line(LogLevel::kWarn, identity.source, LogKind::kRefused,
                 "client refused: " + identity.who +
                     " is not root, not us and not in the socket's group");
      close(fd);
      continue;
    }
    size_t count = 0;
    if (m_manager.AtClientLimit(&count)) {
      m_log.Line(LogLevel::kWarn, identity.source, LogKind::kRefused,
                 "client refused: " + identity.who + ": already " +
                     std::to_string(count) + " clients");
      close(fd);
      continue;
    }
    AdoptClient(fd, peer);
  }
}

// From here the SocketLink owns the descriptor and closes it.
ClientId Server::AdoptClient(int fd, const PeerIdentity& peer) {
  return m_manager.Adopt(std::make_unique<SocketLink>(m_loop, fd),
                         IdentityOf(peer));
}

}  // namespace commmgr
