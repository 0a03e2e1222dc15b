// A serial tty opened for one client: raw mode, exclusive, non-blocking;
// the port I/O of the core on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "epoll_loop.h"
#include "port_io.h"
#include "proc_holders.h"
#include "tty_readers.h"

namespace commmgr {

// The termios speed for a baud rate in bits per second, 0 when unsupported.
unsigned BaudToSpeed(int baud);

// Bytes written to the tty that the driver has not sent yet.
size_t TtyOutputPending(int fd);

// Drops unsent output and closes, so the close never waits on the device.
void CloseTtyNow(int fd);

class TtyPort : public PortIo {
 public:
  // Reads per readiness turn on the loop itself (without reader loops):
  // then other ports and clients get theirs.
  static constexpr int kReadsPerTurn = 16;

  ~TtyPort() override;
  TtyPort(const TtyPort&) = delete;
  TtyPort& operator=(const TtyPort&) = delete;

  // Opens `path` with O_NOCTTY|O_NONBLOCK, takes TIOCEXCL and an exclusive
  // flock, sets raw mode at the settings' speed. Null with `failure` set
  // when it cannot.
  static std::unique_ptr<TtyPort> Open(const std::string& path,
                                       const LineSettings& settings,
                                       PortOpenFailure* failure);
  // The same with the failure as an answer text ("FAILED: ..."). Unless
  // `lookForHolders` is false, the holders are looked for before the open
  // and named in the failure.
  static std::unique_ptr<TtyPort> Open(const std::string& path, int baud,
                                       std::string* failure,
                                       bool lookForHolders = true);

  // The loop that Start watches the tty on and calls back on.
  void SetLoop(EpollLoop* loop) { m_loop = loop; }
  // Read on one of these reader loops instead of on the loop; writes and
  // every callback stay on the loop. Before Start.
  void SetReaders(TtyReaders* readers) { m_readers = readers; }
  int fd() const { return m_fd; }

  void Start(Callbacks callbacks) override;
  int64_t Write(const char* data, size_t length, std::string* error) override;
  size_t OutputPending() override { return TtyOutputPending(m_fd); }
  void SetReading(bool on) override;
  void Stop() override;
  bool Configure(const LineSettings& settings,
                 PortOpenFailure* failure) override;
  const std::string& path() const override { return m_path; }

 private:
  TtyPort(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
  void OnEvents(uint32_t events);
  void Read(uint32_t events, const Callbacks& callbacks,
            const std::shared_ptr<bool>& alive);
  void UpdateEvents();
  // The reader loop's data and failure, delivered on the loop.
  void DeliverRead();
  void ScheduleDelivery();

  int m_fd;
  std::string m_path;
  EpollLoop* m_loop = nullptr;
  TtyReaders* m_readers = nullptr;
  std::shared_ptr<TtyReadQueue> m_readQueue;
  // Taken from the reader loop and not delivered yet (reading paused).
  TtyReadQueue::Taken m_read;
  // Shared with the call in progress: a callback may destroy the port.
  std::shared_ptr<Callbacks> m_callbacks;
  LoopHandle m_watch;
  uint32_t m_events = 0;
  bool m_started = false;
  bool m_reading = true;
  bool m_wantWrite = false;
  // Lets a callback destroy the port: checked after each one.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Opens ttys for the core, watched on `loop`, read on `readers` when
// given.
class TtyOpener : public PortOpener {
 public:
  explicit TtyOpener(EpollLoop& loop, TtyReaders* readers = nullptr)
      : m_loop(loop), m_readers(readers) {}
  std::unique_ptr<PortIo> Open(const std::string& path,
                               const LineSettings& settings,
                               PortOpenFailure* failure) override;

 private:
  EpollLoop& m_loop;
  TtyReaders* m_readers;
};

}  // namespace commmgr
