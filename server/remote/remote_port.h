// A serial port on another machine, served by ser2net and reached through
// gensio (e.g. "telnet(rfc2217),tcp,rack3,3001"). The connection is kept
// open while the port is configured, used or not: ser2net accepts one
// connection per port and opens its tty only while one is connected, so
// holding it is both the presence check and what keeps the port ours.
//
// Threads: the public functions and every callback run on the thread that
// owns the RemotePort (the daemon's loop); the gensio thread hands events
// to it through `toLoop` (the loop's Post, or a HandOff the loop watches).
// All gensio work runs on the GensioThread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gensio_thread.h"

namespace commmgr {

enum class FlowControl { kNone, kRtsCts, kXonXoff };

struct RemoteLineSettings {
  uint32_t rate = 115200;
  uint32_t dataBits = 8;
  char parity = 'n';  // n, e, o, m, s
  uint32_t stopBits = 1;
  FlowControl flow = FlowControl::kNone;
};

struct RemotePortSettings {
  std::string gensio;    // the gensio string
  std::string hostPort;  // "HOST:PORT", for messages
  RemoteLineSettings line;
  int32_t connectTimeoutMs = 5000;
  int32_t backoffMinMs = 500;  // first pause after a failure, doubled
  int32_t backoffMaxMs = 30000;
};

// "HOST:PORT" of the last "tcp,HOST,PORT" (or "udp,...", "sctp,...") of a
// gensio string; the string itself when it has none.
std::string HostPortOf(const std::string& gensio);

class RemotePort {
 public:
  // Any thread: runs the work on the owner's thread, in call order.
  using ToLoop = std::function<void(std::function<void()>)>;

  struct Callbacks {
    // The connection came up (`up`) or was lost or could not be made (why).
    // A failed attempt while already down is not reported again.
    std::function<void(bool up, const std::string& why)> presence;
    // Bytes from the port, in order; only between Open and Release.
    std::function<void(const char* data, size_t length)> data;
    // The answer to Open(): empty `failure` when the port is ready (line
    // settings applied), else "cannot reach HOST:PORT: reason".
    std::function<void(const std::string& failure)> opened;
    // A Write() was taken by the network (ok) or failed with the connection.
    std::function<void(uint64_t id, bool ok)> written;
  };

  RemotePort(GensioThread* gensio, ToLoop toLoop, RemotePortSettings settings,
             Callbacks callbacks);
  ~RemotePort();  // closes the connection; no callback after it
  RemotePort(const RemotePort&) = delete;
  RemotePort& operator=(const RemotePort&) = delete;

  const RemotePortSettings& settings() const { return m_settings; }
  bool up() const { return m_up; }

  // Starts connecting (and reconnecting with back-off while it fails).
  void Start();
  // A client opens the port: answered through `opened` within the connect
  // time-out. While down, it tries at once instead of waiting for back-off.
  void Open(const RemoteLineSettings& line);
  // The client is gone: data from the port is dropped again.
  void Release();
  // Queues bytes for the port; their result comes through `written`.
  uint64_t Write(std::string bytes);
  // Writes not yet taken by the network.
  size_t OutputPending() const { return m_pendingWrites; }
  // Back-pressure: while false no data is read from the network.
  void SetReading(bool on);

 private:
  struct Link;  // the gensio side, owned by the gensio thread

  void OnPresence(bool up, const std::string& why);
  void OnWritten(uint64_t id, bool ok);

  GensioThread* m_gensio;
  ToLoop m_toLoop;
  RemotePortSettings m_settings;
  Callbacks m_callbacks;
  std::shared_ptr<Link> m_link;
  // Cleared by the destructor: events still queued for the loop see it.
  std::shared_ptr<RemotePort*> m_self;
  bool m_up = false;
  uint64_t m_nextWrite = 1;
  size_t m_pendingWrites = 0;
};

}  // namespace commmgr
