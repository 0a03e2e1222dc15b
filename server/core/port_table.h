// The open ports: the one record of which client owns which port, each
// open port's writes waiting for its device, their deadlines, and the
// released ports whose output is still draining. Its methods never call
// into the clients while a session is in use: what must be told is handed
// to the delegate once the port is done with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_table.h"
#include "loop.h"
#include "port_io.h"
#include "repeated_log.h"

namespace commmgr {

// The answer to one write, for its client.
struct WriteAnswer {
  ClientId client = 0;
  std::string text;
};

// Released ports whose output is still draining, closed once it has gone
// out or after a second. Owns them.
class LingeringPorts {
 public:
  static constexpr int64_t kLingerMs = 1000;
  static constexpr int64_t kPollMs = 20;

  explicit LingeringPorts(Loop& loop) : m_loop(loop) {}
  LingeringPorts(const LingeringPorts&) = delete;
  LingeringPorts& operator=(const LingeringPorts&) = delete;

  void Add(std::unique_ptr<PortIo> io);
  // Closes the port still draining for `path` at once (a new open of the
  // same port would otherwise find it held).
  void CloseNow(const std::string& path);
  size_t size() const { return m_ports.size(); }

 private:
  struct Lingering {
    std::unique_ptr<PortIo> io;
    int64_t giveUpAt = 0;
    Timer poll;
  };
  void Poll(uint64_t key);

  Loop& m_loop;
  std::map<uint64_t, Lingering> m_ports;
  uint64_t m_nextKey = 1;
};

// An open port: its owner, its device, the writes waiting for it.
class PortSession {
 public:
  // Most bytes waiting to be written to one port.
  static constexpr size_t kWriteLimit = 64 * 1024;

  PortSession(int32_t number, ClientId owner, std::unique_ptr<PortIo> io)
      : m_number(number), m_owner(owner), m_io(std::move(io)) {}

  int32_t number() const { return m_number; }
  ClientId owner() const { return m_owner; }
  const std::string& path() const { return m_io->path(); }
  size_t queuedWriteBytes() const { return m_queuedBytes; }
  bool paused() const { return m_paused; }

 private:
  friend class PortTable;
  struct PendingWrite {
    ClientId client = 0;
    std::string data;
    size_t done = 0;
    int64_t deadline = 0;
  };

  int32_t m_number;
  ClientId m_owner;
  std::unique_ptr<PortIo> m_io;
  std::deque<PendingWrite> m_writes;
  size_t m_queuedBytes = 0;
  Timer m_deadline;  // when the first waiting write is due
  int64_t m_deadlineAt = 0;
  bool m_paused = false;
};

class PortTable {
 public:
  struct Delegate {
    // Bytes read from the port, for its owner.
    std::function<void(int32_t port, ClientId owner, const char* data,
                       size_t length)>
        data;
    // Answers to writes (sent in order).
    std::function<void(int32_t port, const std::vector<WriteAnswer>& answers)>
        answers;
    // The port's device failed (hang-up, write error): its device counts
    // as pulled out. The session may already be gone.
    std::function<void(int32_t port, const std::string& why)> failed;
  };

  PortTable(Loop& loop, RepeatedLog& log, Delegate delegate);
  // Closes every port at once (releases should have run first).
  ~PortTable();
  PortTable(const PortTable&) = delete;
  PortTable& operator=(const PortTable&) = delete;

  PortSession* Find(int32_t number);
  // The owner of an open port or of one being opened, 0 for neither.
  ClientId OwnerOf(int32_t number) const;
  // The port is being opened for its owner (its opener has not answered).
  bool Opening(int32_t number) const { return m_opening.count(number) != 0; }
  std::vector<int32_t> PortsOf(ClientId client) const;
  std::vector<int32_t> OpenPorts() const;

  // Reserves a port that is neither open nor being opened for `owner`
  // while its opener works; returns the ticket that FinishOpening takes.
  uint64_t BeginOpening(int32_t number, ClientId owner);
  // Another OPEN of the owner while it is being opened: answered with it.
  void AddOpeningAnswer(int32_t number);
  // Ends the reservation of `ticket`; false when it was given up
  // meanwhile (a release of the port or of its owner). `answers` is the
  // number of OPENs waiting for the outcome.
  bool FinishOpening(int32_t number, uint64_t ticket, int* answers);
  // Makes `owner` the port's owner, reading it from now on (paused when
  // `paused`). The number must not be open.
  void Open(int32_t number, ClientId owner, std::unique_ptr<PortIo> io,
            bool paused);
  // Lets the port go: the session ends, its output lingers, the writes
  // waiting are answered "FAILED: port closed", then the release is
  // logged. `source`: the client process that caused it, whose repeats are
  // limited ("" for the daemon's own releases, always logged).
  void Release(int32_t number, const std::string& reason,
               const std::string& source = std::string());
  // Releases every port `client` owns.
  void ReleaseAllOf(ClientId client, const std::string& reason,
                    const std::string& source);
  // The port's own descriptor still draining would hold it: closes it.
  void CloseLingering(const std::string& path) { m_lingering.CloseNow(path); }

  // Queues a write of the owner; false when the port's queue has no room.
  bool QueueWrite(int32_t number, ClientId client, std::string data,
                  int64_t deadline);
  // Writes what the port takes now and answers the writes done.
  void Flush(int32_t number);
  // Back-pressure of the owner's client: its ports are not read.
  void SetPausedFor(ClientId client, bool paused);

 private:
  void OnData(int32_t number, const char* data, size_t length);
  void OnDeadline(int32_t number);
  void ArmDeadline(PortSession& session);

  Loop& m_loop;
  RepeatedLog& m_log;
  Delegate m_delegate;
  // Declared before the sessions: released ports outlive them.
  LingeringPorts m_lingering;
  std::map<int32_t, std::unique_ptr<PortSession>> m_sessions;
  struct PendingOpen {
    uint64_t ticket = 0;
    ClientId owner = 0;
    int answers = 1;
  };
  std::map<int32_t, PendingOpen> m_opening;
  uint64_t m_nextTicket = 1;
};

}  // namespace commmgr
