/*
 * Keeps the open ports and moves their writes to the devices. A port is reserved by BeginOpening,
 * confirmed by FinishOpening and given its session by Open; QueueWrite then appends to the
 * session's queue and Flush drains it, with one timer per session for the write at the front.
 * Device callbacks and timers carry the port number and look the session up again, because it can
 * end between events. Release takes the session out of the map first and reports the failed writes
 * last, so the delegate meets a table already up to date.
 */
#include "port_table.h"

#include <algorithm>

#include "log.h"
#include "wire.h"

namespace commmgr {

// ---- LingeringPorts --------------------------------------------------------

void LingeringPorts::Add(std::unique_ptr<PortIo> io) {
  if (!io) return;
  // Bytes already answered with SUCCEED still go out, for up to a second.
  if (io->OutputPending() == 0) return;
  // The key is a counter, so a timer for an erased entry can't match a later one for the same
  // path.
  const uint64_t key = m_nextKey++;
  Lingering& lingering = m_ports[key];
  lingering.io = std::move(io);
  lingering.giveUpAt = NowMs() + kLingerMs;
  lingering.poll = m_loop.StartTimer(kPollMs, [this, key] { Poll(key); });
}

void LingeringPorts::CloseNow(const std::string& path) {
  for (auto it = m_ports.begin(); it != m_ports.end(); ++it) {
    if (it->second.io->path() == path) {
      m_ports.erase(it);
      return;
    }
  }
}

void LingeringPorts::Poll(uint64_t key) {
  auto found = m_ports.find(key);
  // CloseNow may have erased the entry before the timer ran.
  if (found == m_ports.end()) return;
  Lingering& lingering = found->second;
  if (lingering.io->OutputPending() == 0 || NowMs() >= lingering.giveUpAt) {
    m_ports.erase(found);
    return;
  }
  lingering.poll = m_loop.StartTimer(kPollMs, [this, key] { Poll(key); });
}

// ---- PortTable -------------------------------------------------------------

PortTable::PortTable(Loop& loop, RepeatedLog& log, Delegate delegate)
    : m_loop(loop),
      m_log(log),
      m_delegate(std::move(delegate)),
      m_lingering(loop) {}

PortTable::~PortTable() = default;

PortSession* PortTable::Find(int32_t number) {
  auto found = m_sessions.find(number);
  return found == m_sessions.end() ? nullptr : found->second.get();
}

ClientId PortTable::OwnerOf(int32_t number) const {
  auto found = m_sessions.find(number);
  if (found != m_sessions.end()) return found->second->owner();
  auto opening = m_opening.find(number);
  return opening == m_opening.end() ? 0 : opening->second.owner;
}

std::vector<int32_t> PortTable::PortsOf(ClientId client) const {
  std::vector<int32_t> ports;
  for (const auto& item : m_sessions)
    if (item.second->owner() == client) ports.push_back(item.first);
  for (const auto& item : m_opening)
    if (item.second.owner == client) ports.push_back(item.first);
  // Each map is in order, but the joined list is not: open 3 and 7 with 5 opening gives 3, 7, 5
  // before the sort.
  std::sort(ports.begin(), ports.end());
  return ports;
}

std::vector<int32_t> PortTable::OpenPorts() const {
  std::vector<int32_t> ports;
  for (const auto& item : m_sessions) ports.push_back(item.first);
  for (const auto& item : m_opening) ports.push_back(item.first);
  std::sort(ports.begin(), ports.end());
  return ports;
}

uint64_t PortTable::BeginOpening(int32_t number, ClientId owner) {
  const uint64_t ticket = m_nextTicket++;
  m_opening[number] = PendingOpen{ticket, owner, 1};
  return ticket;
}

void PortTable::AddOpeningAnswer(int32_t number) {
  auto found = m_opening.find(number);
  if (found != m_opening.end()) ++found->second.answers;
}

bool PortTable::FinishOpening(int32_t number, uint64_t ticket, int* answers) {
  auto found = m_opening.find(number);
  // The number alone is not enough: if ticket 1 was released and the port reserved again under
  // ticket 2, the late call with ticket 1 returns false and leaves the new reservation in place.
  if (found == m_opening.end() || found->second.ticket != ticket) return false;
  *answers = found->second.answers;
  m_opening.erase(found);
  return true;
}

// The session enters the map before Start because the callbacks look it up there; `io` must not be
// null.
void PortTable::Open(int32_t number, ClientId owner, std::unique_ptr<PortIo> io,
                     bool paused) {
  auto session = std::make_unique<PortSession>(number, owner, std::move(io));
  PortSession& opened = *session;
  m_sessions[number] = std::move(session);
  // Recorded as well as applied: SetPausedFor skips sessions whose flag already matches, so a
  // wrong flag here would keep reading from being resumed.
  opened.m_paused = paused;
  // Callbacks find the session by number: it may be gone by then.
  opened.m_io->Start(
      PortIo::Callbacks{[this, number](const char* data, size_t length) {
                          OnData(number, data, length);
                        },
                        [this, number] { Flush(number); },
                        [this, number](const std::string& why) {
                          if (Find(number)) m_delegate.failed(number, why);
                        }});
  if (paused) opened.m_io->SetReading(false);
}

void PortTable::OnData(int32_t number, const char* data, size_t length) {
  PortSession* session = Find(number);
  if (!session) return;
  m_delegate.data(number, session->owner(), data, length);
}

void PortTable::Release(int32_t number, const std::string& reason,
                        const std::string& source) {
  // Being opened: given up; the opener's late answer finds it so.
  m_opening.erase(number);
  auto found = m_sessions.find(number);
  if (found == m_sessions.end()) return;
  // The port is let go of completely before anyone is told.
  std::unique_ptr<PortSession> session = std::move(found->second);
  m_sessions.erase(found);
  std::vector<WriteAnswer> unanswered;
  for (const PortSession::PendingWrite& write : session->m_writes)
    unanswered.push_back(
        WriteAnswer{write.client, FailedAnswer("port closed")});
  // Copied now, since path() reads through m_io, which is moved away below.
  const std::string path = session->path();
  session->m_deadline.Reset();
  session->m_io->Stop();
  m_lingering.Add(std::move(session->m_io));
  session.reset();
  const std::string line =
      "port " + std::to_string(number) + " (" + path + ") closed: " + reason;
  // Only what a client asked for can be repeated at will.
  if (source.empty())
    LOG_INFO("%s", line.c_str());
  else
    m_log.Line(LogLevel::kInfo, source, LogKind::kPortOpenClose, line);
  if (!unanswered.empty()) m_delegate.answers(number, unanswered);
}

void PortTable::ReleaseAllOf(ClientId client, const std::string& reason,
                             const std::string& source) {
  // PortsOf returns a copy, so Release can change the maps during the loop; ownership is checked
  // again because Release calls the delegate, which may have changed it.
  for (int32_t number : PortsOf(client))
    if (OwnerOf(number) == client) Release(number, reason, source);
}

bool PortTable::QueueWrite(int32_t number, ClientId client, std::string data,
                           int64_t deadline) {
  PortSession* session = Find(number);
  if (!session) return false;
  // Bytes count until their whole write leaves the queue, even if partly written. With the limit
  // of 65536 and 65000 queued, 536 more fit and 537 are refused.
  if (session->m_queuedBytes + data.size() > PortSession::kWriteLimit)
    return false;
  session->m_queuedBytes += data.size();
  session->m_writes.push_back(
      PortSession::PendingWrite{client, std::move(data), 0, deadline});
  return true;
}

void PortTable::Flush(int32_t number) {
  PortSession* session = Find(number);
  if (!session) return;
  std::vector<WriteAnswer> answers;
  std::string failure;
  while (!session->m_writes.empty()) {
    PortSession::PendingWrite& head = session->m_writes.front();
    std::string error;
    const int64_t written = session->m_io->Write(
        head.data.data() + head.done, head.data.size() - head.done, &error);
    if (written < 0) {
      failure = "write error: " + error;
      answers.push_back(WriteAnswer{head.client, FailedAnswer(failure)});
      session->m_queuedBytes -= head.data.size();
      session->m_writes.pop_front();
      break;
    }
    if (written == 0) break;  // the port calls back when it takes more
    // Of a 100-byte write with 60 taken, done becomes 60 and the next round offers the last 40;
    // the answer waits until all 100 are out.
    head.done += static_cast<size_t>(written);
    if (head.done < head.data.size()) continue;
    answers.push_back(WriteAnswer{head.client, QERN_ANSWER_SUCCEED});
    session->m_queuedBytes -= head.data.size();
    session->m_writes.pop_front();
  }
  // The front write may have changed, so its timer is set before the delegate can release the
  // session.
  ArmDeadline(*session);
  // The session is not touched again: answering may cost clients their
  // connection (carried out later) and the failure releases the port.
  if (!answers.empty()) m_delegate.answers(number, answers);
  if (!failure.empty()) m_delegate.failed(number, failure);
}

void PortTable::OnDeadline(int32_t number) {
  PortSession* session = Find(number);
  if (!session) return;
  const int64_t now = NowMs();
  std::vector<WriteAnswer> answers;
  // Checking from the front is enough while deadlines rise along the queue, as they do when every
  // write gets the same 900 ms. Bytes already written stay written; the rest of a late write is
  // dropped.
  while (!session->m_writes.empty() &&
         session->m_writes.front().deadline <= now) {
    const PortSession::PendingWrite& head = session->m_writes.front();
    const std::string why = "write timed out (" + std::to_string(head.done) +
                            " of " + std::to_string(head.data.size()) +
                            " bytes written)";
    LOG_WARN("port %d: %s", number, why.c_str());
    answers.push_back(WriteAnswer{head.client, FailedAnswer(why)});
    session->m_queuedBytes -= head.data.size();
    session->m_writes.pop_front();
  }
  ArmDeadline(*session);
  if (!answers.empty()) m_delegate.answers(number, answers);
  // The delegate may have released the port, so Flush looks it up afresh; with the late writes
  // gone, the next one gets its turn.
  Flush(number);
}

void PortTable::ArmDeadline(PortSession& session) {
  if (session.m_writes.empty()) {
    session.m_deadline.Reset();
    return;
  }
  const int64_t due = session.m_writes.front().deadline;
  // Flush comes here after every attempt; while the same deadline is due, the running timer is
  // kept.
  if (session.m_deadline && session.m_deadlineAt == due) return;
  const int32_t number = session.m_number;
  session.m_deadlineAt = due;
  session.m_deadline =
      m_loop.StartTimer(due - NowMs(), [this, number] { OnDeadline(number); });
}

void PortTable::SetPausedFor(ClientId client, bool paused) {
  for (auto& item : m_sessions) {
    PortSession& session = *item.second;
    // Ports still being opened are not covered here; Open takes their paused state.
    if (session.m_owner != client || session.m_paused == paused) continue;
    session.m_paused = paused;
    session.m_io->SetReading(!paused);
  }
}

}  // namespace commmgr
