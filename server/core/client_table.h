// The connected clients: each one's link, what waits to be sent to it,
// back-pressure, the cut of clients that do not read, and disconnects
// that wait until the current event is handled. A client never goes while
// a caller up the stack may still hold it: RequestDisconnect defers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_link.h"
#include "loop.h"
#include "options.h"
#include "repeated_log.h"

namespace commmgr {

using ClientId = uint64_t;

class ClientRecord {
 public:
  ClientRecord(ClientId id, std::unique_ptr<ClientLink> link,
               ClientIdentity identity)
      : m_id(id), m_link(std::move(link)), m_identity(std::move(identity)) {}

  ClientId id() const { return m_id; }
  const std::string& who() const { return m_identity.who; }
  const std::string& source() const { return m_identity.source; }
  const std::string& user() const {
    return m_identity.user.empty() ? m_identity.source : m_identity.user;
  }
  // Since when it has sent nothing and nothing waited for it (0: something
  // is queued).
  int64_t idleSince() const { return m_outbox.empty() ? m_lastActive : 0; }
  ClientLink& link() { return *m_link; }

  size_t queuedBytes() const { return m_queuedBytes; }
  bool hasQueued() const { return !m_outbox.empty(); }
  // Since when nothing of a non-empty queue went out (0: empty queue).
  int64_t stalledSince() const { return m_outbox.empty() ? 0 : m_lastProgress; }
  // Above the high-water mark: neither its requests nor its ports are read
  // until the queue is below the low-water mark.
  bool held() const { return m_held; }
  // To be cut once the current event is handled: nothing more is read or
  // sent.
  bool closing() const { return m_closing; }

  // True the first time a fault of this kind is noted.
  bool FirstFault(unsigned kind);

 private:
  friend class ClientTable;

  ClientId m_id;
  std::unique_ptr<ClientLink> m_link;
  ClientIdentity m_identity;
  std::deque<std::string> m_outbox;
  size_t m_queuedBytes = 0;
  int64_t m_lastProgress = 0;
  int64_t m_lastActive = 0;
  bool m_held = false;
  bool m_closing = false;
  uint64_t m_loggedFaults = 0;
};

class ClientTable {
 public:
  struct Delegate {
    // A message from a client that is not closing.
    std::function<void(ClientRecord& client, const char* message,
                       size_t length)>
        message;
    // The client's queue passed the high-water mark (true) or fell to the
    // low-water mark (false): its ports pause or resume.
    std::function<void(ClientRecord& client, bool held)> held;
    // The client is out of the table and about to be destroyed: its ports
    // are to be released. Nothing sent now reaches it.
    std::function<void(ClientRecord& client)> gone;
  };

  // How often clients are checked for not reading, while something waits
  // to be sent to one.
  static constexpr int64_t kStallCheckMs = 250;

  ClientTable(Loop& loop, const Options& options, RepeatedLog& log,
              Delegate delegate);
  ~ClientTable();
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  size_t highWater() const { return m_highWater; }
  size_t lowWater() const { return m_lowWater; }

  ClientId Adopt(std::unique_ptr<ClientLink> link, ClientIdentity identity);
  ClientRecord* Find(ClientId id);
  const ClientRecord* Find(ClientId id) const;
  size_t size() const { return m_clients.size(); }
  // True when `limit` clients are served; clients about to be cut and
  // clients whose peer has gone (cut now) do not count.
  bool AtLimit(size_t limit);
  // Whether a newcomer is taken: its process and its user stay within
  // their limits, and when the table holds `limit` clients the
  // longest-idle connection of the process with the most connections is
  // closed for it. Else false with `refusal` saying why.
  bool Admit(const ClientIdentity& identity, size_t limit,
             std::string* refusal);
  // The settings changed (a reload): the water marks follow.
  void OptionsChanged();
  // Stopping: nothing more is read from any client; what is queued still
  // goes out. True once nothing waits for any client.
  void StopReading();
  bool AllSent() const;
  bool readingStopped() const { return m_stopReading; }

  // Queues a frame and sends what the link takes. A client whose queue
  // passes the limit is cut (later).
  void Send(ClientRecord& client, std::string frame);
  void Broadcast(const std::string& frame);

  // Cuts the client once the current event is handled.
  void RequestDisconnect(ClientRecord& client, const std::string& reason);
  // Carries out the disconnects requested so far.
  void RunDeferred();
  // Cuts the client now (it must not be in use up the stack).
  void Disconnect(ClientId id, const std::string& reason);
  void DisconnectAll(const std::string& reason);

 private:
  void OnWritable(ClientId id);
  void Flush(ClientRecord& client);
  void AfterQueueChange(ClientRecord& client);
  void CheckStalled();
  void WatchForStalls();
  void DropClosedPeers();
  bool EvictForNewcomer();

  Loop& m_loop;
  const Options& m_options;
  RepeatedLog& m_log;
  Delegate m_delegate;
  size_t m_highWater;
  size_t m_lowWater;
  std::map<ClientId, std::unique_ptr<ClientRecord>> m_clients;
  ClientId m_nextId = 1;
  std::vector<std::pair<ClientId, std::string>> m_doomed;
  bool m_deferred = false;  // a RunDeferred is queued with the loop
  bool m_stopReading = false;
  Timer m_stallTimer;
};

}  // namespace commmgr
