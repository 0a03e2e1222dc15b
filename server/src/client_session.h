// One connected client: its socket, what waits to be sent to it, the ports
// it has open and the faults it was told about. It never disconnects
// itself: it reports what it wants (close, more room) and the server acts
// once the caller is done with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include "listener.h"

namespace commmgr {

using ClientId = uint64_t;

class ClientSession {
 public:
  // Takes over `fd` (closed by the destructor).
  ClientSession(ClientId id, int fd, PeerIdentity peer);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  ClientId id() const { return m_id; }
  int fd() const { return m_fd; }
  const PeerIdentity& peer() const { return m_peer; }
  const std::string& who() const { return m_who; }
  // The client's process, the same for all its connections: repeated log
  // lines are counted per source.
  const std::string& source() const { return m_source; }

  // Queues a frame behind what waits already and sends what the socket
  // takes. False when sending failed (`error` says why).
  bool Send(std::string frame, int64_t nowMs, std::string* error);
  // Sends what waits; false on a send error.
  bool Flush(int64_t nowMs, std::string* error);
  size_t queuedBytes() const { return m_queuedBytes; }
  bool hasQueued() const { return !m_outbox.empty(); }
  // Since when nothing of a non-empty queue went out (0: empty queue).
  int64_t stalledSince() const { return m_outbox.empty() ? 0 : m_lastProgress; }

  std::set<int32_t>& openPorts() { return m_openPorts; }

  // Closing: no more requests are read, it is cut once the current event
  // is handled.
  bool closing() const { return m_closing; }
  void MarkClosing() { m_closing = true; }

  // True the first time a fault of this kind is noted.
  bool FirstFault(unsigned kind);

  // The epoll events the server registered for it.
  uint32_t events = 0;

 private:
  ClientId m_id;
  int m_fd;
  PeerIdentity m_peer;
  std::string m_who;
  std::string m_source;
  std::deque<std::string> m_outbox;
  size_t m_queuedBytes = 0;
  int64_t m_lastProgress = 0;
  std::set<int32_t> m_openPorts;
  bool m_closing = false;
  uint64_t m_loggedFaults = 0;
};

}  // namespace commmgr
