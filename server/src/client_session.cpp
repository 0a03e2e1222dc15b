/*
 * Sends frames to one client through a queue: Send() appends and calls Flush(), which empties the
 * queue in order until the socket is full. A full socket counts as success, and the rest waits for
 * a later Flush().
 */
#include "client_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace commmgr {

ClientSession::ClientSession(ClientId id, int fd, PeerIdentity peer)
    : m_id(id),
      m_fd(fd),
      m_peer(std::move(peer)),
      m_who(Printable(m_peer.Describe())),
      m_source("uid " + std::to_string(m_peer.uid) + " pid " +
               std::to_string(m_peer.pid)) {}

ClientSession::~ClientSession() {
  if (m_fd >= 0) close(m_fd);
}

bool ClientSession::Send(std::string frame, int64_t nowMs, std::string* error) {
  // The time left from an earlier frame is old; without this restart stalledSince() would count
  // the idle time as a stall.
  if (m_outbox.empty()) m_lastProgress = nowMs;
  m_queuedBytes += frame.size();
  m_outbox.push_back(std::move(frame));
  return Flush(nowMs, error);
}

bool ClientSession::Flush(int64_t nowMs, std::string* error) {
  while (!m_outbox.empty()) {
    const std::string& head = m_outbox.front();
    ssize_t sent =
        send(m_fd, head.data(), head.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      *error = strerror(errno);
      return false;
    }
    // On a SEQPACKET socket a frame goes out whole or not at all, so no partly sent head is kept.
    m_queuedBytes -= head.size();
    m_outbox.pop_front();
    m_lastProgress = nowMs;
  }
  return true;
}

bool ClientSession::FirstFault(unsigned kind) {
  // The mask keeps the shift within 64 bits; kinds 64 apart share a bit.
  const uint64_t bit = uint64_t{1} << (kind & 63);
  if (m_loggedFaults & bit) return false;
  m_loggedFaults |= bit;
  return true;
}

}  // namespace commmgr
