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

// Then connected clients are served. Connections closed before they were
// taken cost next to nothing, so a connect loop cannot keep a newcomer
// waiting behind it for long.
constexpr int kAcceptsPerTurn = 8;
// Out of descriptors: accepting waits this long instead of spinning.
constexpr int64_t kAcceptPauseMs = 100;
// Stopping: how long what is queued for clients may take to go out.
constexpr int64_t kDrainMs = 1000;
constexpr int64_t kDrainPollMs = 10;

std::string Errno(int error) { return strerror(error); }

ClientIdentity IdentityOf(const PeerIdentity& peer) {
  return ClientIdentity{
      Printable(peer.Describe()),
      "uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid),
      "uid " + std::to_string(peer.uid)};
}

}  // namespace

Server::Server(Options options, std::vector<RemoteDeviceConfig> remotes)
    : m_options(std::move(options)),
      m_remote(m_loop, std::move(remotes)),
      m_log(m_options.logRepeatWindowMs),
      m_manager(m_options, m_loop, m_holders, m_ttys) {
  UseStderrWriter();
  for (auto& backend : MakeBackends(m_options, m_loop))
    m_manager.AddBackend(std::move(backend));
  if (!m_remote.empty()) {
    m_manager.AddPortKind(RemoteDevices::kKind, m_remote);
    m_manager.AddBackend(m_remote.MakeBackend());
  }
}

Server::~Server() { Shutdown(); }

int Server::Run() {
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
  m_stopSignal = m_loop.OnStopSignal(
      [this](const std::string& name) { OnStopSignal(name); });
  if (!m_stopSignal) return false;
  m_loop.OnHangUpSignal([this] { Reload(); });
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
  if (m_stopped) return;
  m_stopped = true;
  // No new connections first: a client that notices its connection close
  // and reconnects at once must not reach a daemon that is going away.
  m_listenWatch.Reset();
  m_listener.Close();
  m_manager.Stop();
  m_stopSignal.Reset();
}

void Server::OnStopSignal(const std::string& name) {
  if (m_stopping) {
    LOG_INFO("caught %s again, stopping now", name.c_str());
    m_loop.Stop();
    return;
  }
  m_stopping = true;
  LOG_INFO("caught %s, stopping", name.c_str());
  // No new connections, nothing more read; what is queued still goes out.
  m_listenWatch.Reset();
  m_acceptPause.Reset();
  m_listener.Close();
  m_manager.StopReading();
  WhileStopping(NowMs() + kDrainMs);
}

void Server::WhileStopping(int64_t giveUpAt) {
  if (m_manager.AllSent() || NowMs() >= giveUpAt) {
    m_loop.Stop();
    return;
  }
  m_drain = m_loop.StartTimer(kDrainPollMs,
                              [this, giveUpAt] { WhileStopping(giveUpAt); });
}

void Server::Reload() {
  if (m_stopping) return;
  if (!m_readSettings) {
    LOG_INFO("caught Hangup: no settings to read again");
    return;
  }
  Options fresh;
  std::string error;
  if (!m_readSettings(&fresh, &error)) {
    LOG_WARN("caught Hangup: settings not changed: %s", error.c_str());
    return;
  }
  const std::vector<std::string> restart = m_manager.Reload(fresh);
  std::string names;
  for (const std::string& name : restart)
    names += (names.empty() ? "" : ", ") + name;
  LOG_INFO("caught Hangup: settings read again%s%s",
           fresh.configPath.empty() ? "" : " from ", fresh.configPath.c_str());
  if (!names.empty())
    LOG_WARN("changed settings that take a restart to apply: %s",
             names.c_str());
}

void Server::PauseAccepting() {
  // Out of descriptors: the waiting connection would wake us at once,
  // again and again. Accepting resumes a little later.
  EpollLoop::SetEvents(m_listenWatch, 0);
  m_acceptPause = m_loop.StartTimer(
      kAcceptPauseMs, [this] { EpollLoop::SetEvents(m_listenWatch, EPOLLIN); });
}

void Server::AcceptClients() {
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    int fd = accept4(m_listener.fd(), nullptr, nullptr,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
      m_log.Line(LogLevel::kWarn, "accept", LogKind::kRefused,
                 "accept failed: " + Errno(error));
      if (error == EMFILE || error == ENFILE || error == ENOBUFS ||
          error == ENOMEM)
        PauseAccepting();
      return;
    }
    if (!TakeConnection(fd)) close(fd);
  }
}

bool Server::TakeConnection(int fd) {
  // Closed already (a connect loop): gone without a word.
  char byte;
  if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
  PeerIdentity peer;
  if (!GetPeerIdentity(fd, &peer)) {
    m_log.Line(LogLevel::kWarn, "?", LogKind::kRefused,
               "client refused: no credentials (" + Errno(errno) + ")");
    return false;
  }
  const ClientIdentity identity = IdentityOf(peer);
  if (!PeerAllowed(peer, m_uid, m_listener.hasGroup(), m_listener.group())) {
    m_log.Line(LogLevel::kWarn, identity.source, LogKind::kRefused,
               "client refused: " + identity.who +
                   " is not root, not us and not in the socket's group");
    return false;
  }
  std::string refusal;
  if (!m_manager.Admit(identity, &refusal)) {
    m_log.Line(LogLevel::kWarn, identity.source, LogKind::kRefused,
               "client refused: " + identity.who + ": " + refusal);
    return false;
  }
  AdoptClient(fd, peer);
  return true;
}

ClientId Server::AdoptClient(int fd, const PeerIdentity& peer) {
  return m_manager.Adopt(std::make_unique<SocketLink>(m_loop, fd),
                         IdentityOf(peer));
}

}  // namespace commmgr
