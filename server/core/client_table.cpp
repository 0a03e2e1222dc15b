/*
 * Keeps the connected clients by id, queues frames for those that read slowly, and cuts the ones
 * that stall, overflow or must make room. Admit decides on a newcomer, Adopt stores its link and
 * starts it, and from then on link callbacks come back by id. Frames go through Send into the
 * client's outbox and Flush passes them to the link, while AfterQueueChange pauses and resumes
 * reading by queue size. There are two ways out: RequestDisconnect marks a client as closing and
 * leaves the removal to a deferred loop task, while Disconnect removes it at once. Code holding a
 * record or walking the table must use the first.
 */
#include "client_table.h"

#include <algorithm>

#include "log.h"

namespace commmgr {

// True the first time a kind is seen for this client, false after that. Each kind has one bit; the
// mask keeps the shift below 64, as a wider shift of a 64-bit value is undefined.
bool ClientRecord::FirstFault(unsigned kind) {
  const uint64_t bit = uint64_t{1} << (kind & 63);
  if (m_loggedFaults & bit) return false;
  m_loggedFaults |= bit;
  return true;
}

ClientTable::ClientTable(Loop& loop, const Options& options, RepeatedLog& log,
                         Delegate delegate)
    : m_loop(loop),
      m_options(options),
      m_log(log),
      m_delegate(std::move(delegate)),
      m_highWater(0),
      m_lowWater(0) {
  OptionsChanged();
}

// Derives the two back-pressure marks so that low <= high / 2 and high <= limit / 2, whatever was
// configured. With a limit of 1000, a high mark of 800 and a low mark of 300, 500 and 250 are used
// and both warnings appear.
void ClientTable::OptionsChanged() {
  m_highWater =
      std::min(m_options.clientHighWater, m_options.clientQueueLimit / 2);
  m_lowWater = std::min(m_options.clientLowWater, m_highWater / 2);
  if (m_highWater < m_options.clientHighWater)
    LOG_WARN(
        "client-high-water %zu is above half of client-queue-limit: %zu "
        "is used",
        m_options.clientHighWater, m_highWater);
  if (m_lowWater < m_options.clientLowWater)
    LOG_WARN(
        "client-low-water %zu is above half of the high-water mark: %zu "
        "is used",
        m_options.clientLowWater, m_lowWater);
}

ClientTable::~ClientTable() = default;

ClientRecord* ClientTable::Find(ClientId id) {
  auto found = m_clients.find(id);
  return found == m_clients.end() ? nullptr : found->second.get();
}

const ClientRecord* ClientTable::Find(ClientId id) const {
  auto found = m_clients.find(id);
  return found == m_clients.end() ? nullptr : found->second.get();
}

ClientId ClientTable::Adopt(std::unique_ptr<ClientLink> link,
                            ClientIdentity identity) {
  // Ids count up and are not handed on to a later client, so a callback with an old id finds
  // nobody.
  const ClientId id = m_nextId++;
  auto client =
      std::make_unique<ClientRecord>(id, std::move(link), std::move(identity));
  // Stays valid after the move below: the map takes over the pointer, the record itself does not
  // move.
  ClientRecord& record = *client;
  record.m_lastActive = NowMs();
  m_log.Line(LogLevel::kInfo, record.source(), LogKind::kConnect,
             "client connected: " + record.who());
  m_clients[id] = std::move(client);
  // The callbacks find the client by id: it may be gone by then.
  record.link().Start(
      ClientLink::Callbacks{[this, id](const char* message, size_t length) {
                              ClientRecord* client = Find(id);
                              // Messages already read may still arrive after reading was switched
                              // off; those of a closing client are dropped.
                              if (!client || client->closing()) return;
                              client->m_lastActive = NowMs();
                              m_delegate.message(*client, message, length);
                            },
                            [this, id] { OnWritable(id); },
                            [this, id](const std::string& reason) {
                              if (ClientRecord* client = Find(id))
                                RequestDisconnect(*client, reason);
                            }});
  return id;
}

bool ClientTable::AtLimit(size_t limit) {
  // The doomed list may still name clients that Disconnect has already removed, so it can be
  // longer than the table; the test keeps the unsigned subtraction from wrapping.
  const size_t live = m_clients.size() > m_doomed.size()
                          ? m_clients.size() - m_doomed.size()
                          : 0;
  if (live < limit) return false;
  DropClosedPeers();
  return m_clients.size() >= limit;
}

void ClientTable::DropClosedPeers() {
  // Clients that have closed but were not read yet do not count.
  std::vector<ClientId> gone;
  // Ids are collected first because Disconnect erases from the map being walked.
  for (const auto& item : m_clients)
    if (item.second->link().PeerClosed()) gone.push_back(item.first);
  for (ClientId id : gone) Disconnect(id, "closed by the client");
}

// Checks the newcomer's own process and user first, then the whole table, so a process over its
// share is refused before anyone is evicted for it. On false, `refusal` holds the reason; on true
// it is left untouched.
bool ClientTable::Admit(const ClientIdentity& identity, size_t limit,
                        std::string* refusal) {
  const std::string& user =
      identity.user.empty() ? identity.source : identity.user;
  size_t ofProcess = 0, ofUser = 0;
  for (const auto& item : m_clients) {
    const ClientRecord& client = *item.second;
    if (client.closing()) continue;
    if (client.source() == identity.source) ++ofProcess;
    if (client.user() == user) ++ofUser;
  }
  if (ofProcess >= static_cast<size_t>(m_options.clientsPerProcess) ||
      ofUser >= static_cast<size_t>(m_options.clientsPerUser)) {
    // Connections closed by their peer but not read yet do not count.
    DropClosedPeers();
    ofProcess = ofUser = 0;
    for (const auto& item : m_clients) {
      if (item.second->closing()) continue;
      if (item.second->source() == identity.source) ++ofProcess;
      if (item.second->user() == user) ++ofUser;
    }
  }
  if (ofProcess >= static_cast<size_t>(m_options.clientsPerProcess)) {
    *refusal =
        "already " + std::to_string(ofProcess) + " connections of this process";
    return false;
  }
  if (ofUser >= static_cast<size_t>(m_options.clientsPerUser)) {
    *refusal =
        "already " + std::to_string(ofUser) + " connections of this user";
    return false;
  }
  if (!AtLimit(limit) || EvictForNewcomer()) return true;
  *refusal = "already " + std::to_string(m_clients.size()) + " clients";
  return false;
}

// The table is full: the process with the most connections gives up the
// one that has been idle longest (nothing sent, nothing waiting for it).
bool ClientTable::EvictForNewcomer() {
  std::map<std::string, size_t> perProcess;
  for (const auto& item : m_clients)
    if (!item.second->closing()) ++perProcess[item.second->source()];
  // On a tie the first source in string order wins, as only a larger count replaces it. If that
  // process has no idle connection the newcomer is refused, even when other processes have idle
  // ones.
  std::string biggest;
  size_t most = 0;
  for (const auto& item : perProcess)
    if (item.second > most) {
      most = item.second;
      biggest = item.first;
    }
  ClientRecord* victim = nullptr;
  for (auto& item : m_clients) {
    ClientRecord& client = *item.second;
    if (client.closing() || client.source() != biggest ||
        client.idleSince() == 0)
      continue;
    if (!victim || client.idleSince() < victim->idleSince()) victim = &client;
  }
  if (!victim) return false;
  m_log.Line(LogLevel::kWarn, victim->source(), LogKind::kCutIdle,
             "client table full: closing the longest-idle connection of " +
                 victim->who() + " (" + std::to_string(most) +
                 " connections) for a newcomer");
  Disconnect(victim->id(), "closed for a newcomer: the table is full");
  return true;
}

void ClientTable::StopReading() {
  // Also keeps AfterQueueChange from switching reading on again when a queue drains.
  m_stopReading = true;
  for (auto& item : m_clients) item.second->link().SetReading(false);
}

// Closing clients are left out: their queues will not be flushed any more.
bool ClientTable::AllSent() const {
  for (const auto& item : m_clients)
    if (!item.second->closing() && item.second->hasQueued()) return false;
  return true;
}

void ClientTable::Send(ClientRecord& client, std::string frame) {
  if (client.m_closing) return;
  // The stall clock starts when the queue stops being empty; otherwise a long quiet client would
  // look stalled at its first frame.
  if (client.m_outbox.empty()) client.m_lastProgress = NowMs();
  client.m_queuedBytes += frame.size();
  client.m_outbox.push_back(std::move(frame));
  // Every frame goes through the queue, even when nothing waits, which keeps the order. The limit
  // is tested after this, so only what the link did not take counts: with a limit of 1000, 900
  // bytes waiting and a blocked frame of 200, the client is cut at 1100.
  Flush(client);
  if (client.m_closing) return;
  if (client.hasQueued()) WatchForStalls();
  if (client.m_queuedBytes > m_options.clientQueueLimit) {
    m_log.Line(LogLevel::kWarn, client.source(), LogKind::kCutSlow,
               "client " + client.who() +
                   " does not read: " + std::to_string(client.m_queuedBytes) +
                   " bytes waiting, disconnecting");
    RequestDisconnect(client, "send queue full");
    return;
  }
  AfterQueueChange(client);
}

void ClientTable::Broadcast(const std::string& frame) {
  // Each client gets its own copy. A failing client is only marked here, so Send does not erase
  // from the map during the walk.
  for (auto& item : m_clients) Send(*item.second, frame);
}

void ClientTable::OnWritable(ClientId id) {
  ClientRecord* client = Find(id);
  if (!client || client->m_closing) return;
  Flush(*client);
  if (!client->m_closing) AfterQueueChange(*client);
}

// Sends from the front until the queue is empty or the link refuses. A blocked frame stays at the
// front and is tried again from OnWritable or the next Send. May leave the client closing, so
// callers test for that afterwards.
void ClientTable::Flush(ClientRecord& client) {
  while (!client.m_outbox.empty()) {
    const std::string& head = client.m_outbox.front();
    std::string error;
    switch (client.link().Send(head.data(), head.size(), &error)) {
      case ClientLink::SendStatus::kSent:
        // Must come before the pop, which destroys the string `head` refers to.
        client.m_queuedBytes -= head.size();
        client.m_outbox.pop_front();
        client.m_lastProgress = client.m_lastActive = NowMs();
        break;
      case ClientLink::SendStatus::kBlocked:
        return;
      case ClientLink::SendStatus::kFailed:
        RequestDisconnect(client, "send failed: " + error);
        return;
    }
  }
}

void ClientTable::AfterQueueChange(ClientRecord& client) {
  // Back-pressure: above the high-water mark neither its ports nor its
  // requests are read; below the low-water mark both are again.
  bool held = client.m_held;
  // Between the marks the state stays as it was, which avoids flapping. With marks of 500 and 250,
  // a queue of 501 bytes holds the client, 300 on the way down changes nothing, and 250 releases
  // it.
  if (client.m_queuedBytes > m_highWater) held = true;
  if (client.m_queuedBytes <= m_lowWater) held = false;
  if (held == client.m_held) return;
  client.m_held = held;
  if (!m_stopReading) client.link().SetReading(!held);
  m_delegate.held(client, held);
}

// Safe to call from link callbacks and while walking the table, since the record lives on until
// RunDeferred. The first reason is kept; later requests for the same client do nothing.
void ClientTable::RequestDisconnect(ClientRecord& client,
                                    const std::string& reason) {
  if (client.m_closing) return;
  client.m_closing = true;
  client.link().SetReading(false);
  m_doomed.emplace_back(client.id(), reason);
  // One deferred task serves all clients doomed before it runs.
  if (!m_deferred) {
    m_deferred = true;
    m_loop.Defer([this] { RunDeferred(); });
  }
}

void ClientTable::RunDeferred() {
  // The flag and the list are reset before the work, so a request made while a client is being
  // removed goes into a fresh list and schedules its own run.
  m_deferred = false;
  std::vector<std::pair<ClientId, std::string>> doomed;
  doomed.swap(m_doomed);
  for (const auto& item : doomed) Disconnect(item.first, item.second);
}

// Removes the client at once and destroys its record on return, so no reference to it may be used
// afterwards. An id that is already gone is ignored, which makes repeated requests harmless.
void ClientTable::Disconnect(ClientId id, const std::string& reason) {
  auto found = m_clients.find(id);
  if (found == m_clients.end()) return;
  // Out of the table first: nothing said while its ports close reaches it.
  std::unique_ptr<ClientRecord> client = std::move(found->second);
  m_clients.erase(found);
  m_log.Line(LogLevel::kInfo, client->source(), LogKind::kDisconnect,
             "client disconnected: " + client->who() + " (" + reason + ")");
  // Set before the delegate is told, so that a Send or RequestDisconnect on this record from there
  // does nothing.
  client->m_closing = true;
  m_delegate.gone(*client);
  client->link().Close();
}

void ClientTable::DisconnectAll(const std::string& reason) {
  std::vector<ClientId> ids;
  for (const auto& item : m_clients) ids.push_back(item.first);
  for (ClientId id : ids) Disconnect(id, reason);
  // A deferred run may still be pending; it will find an empty list.
  m_doomed.clear();
  m_stallTimer.Reset();
}

void ClientTable::CheckStalled() {
  const int64_t now = NowMs();
  std::vector<ClientRecord*> stalled;
  for (auto& item : m_clients) {
    const int64_t since = item.second->stalledSince();
    // Zero means not stalled. With a timeout of 60000 ms, a client without progress since 40000 is
    // cut at 100000.
    if (since != 0 && now - since >= m_options.clientIdleTimeoutMs)
      stalled.push_back(item.second.get());
  }
  // The pointers stay good through this loop because RequestDisconnect only marks the records.
  for (ClientRecord* client : stalled) {
    m_log.Line(LogLevel::kWarn, client->source(), LogKind::kCutSlow,
               "client " + client->who() +
                   " does not read: nothing taken for " +
                   std::to_string(now - client->stalledSince()) +
                   " ms, disconnecting");
    RequestDisconnect(*client, "reads nothing");
  }
  WatchForStalls();
}

void ClientTable::WatchForStalls() {
  // Only while something waits for a client: an idle daemon never wakes.
  if (m_stallTimer) return;
  // One timer watches the whole table, so the first client with something queued is enough to
  // start it.
  for (const auto& item : m_clients)
    if (!item.second->closing() && item.second->hasQueued()) {
      m_stallTimer =
          m_loop.StartTimer(kStallCheckMs, [this] { CheckStalled(); });
      return;
    }
}

}  // namespace commmgr
