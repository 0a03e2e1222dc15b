// The [[remote]] devices as the core sees them: a discovery backend that
// lists a device while one of its ports is connected (all its ports, in
// interface order, their path "HOST:PORT"), and the opener of ports of kind
// "remote". Every configured port's connection is kept open (see
// remote_port.h), so OPEN never waits on the network: a port that is
// connected opens at once (its line settings follow over RFC 2217), one
// that is not is answered "cannot reach HOST:PORT: why" at once and tried
// again at once.
//
// Threads: everything here runs on the loop; the gensio thread's events
// come in through Loop::Post.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "discovery.h"
#include "gensio_thread.h"
#include "loop.h"
#include "port_io.h"
#include "remote_config.h"
#include "remote_port.h"

namespace commmgr {

class RemoteBackend;
class RemotePortIo;

class RemoteDevices : public PortOpener {
 public:
  static constexpr const char* kKind = "remote";

  // `loop` must outlive this object.
  RemoteDevices(Loop& loop, std::vector<RemoteDeviceConfig> remotes);
  // Closes every connection and stops the gensio thread.
  ~RemoteDevices() override;
  RemoteDevices(const RemoteDevices&) = delete;
  RemoteDevices& operator=(const RemoteDevices&) = delete;

  bool empty() const { return m_remotes.empty(); }
  // The backend to hand to the core (once). It starts the connections.
  std::unique_ptr<DiscoveryBackend> MakeBackend();

  std::unique_ptr<PortIo> Open(const std::string& path,
                               const LineSettings& settings,
                               PortOpenFailure* failure) override;

 private:
  friend class RemoteBackend;
  friend class RemotePortIo;
  struct Slot {
    std::string device;  // the [[remote]] name
    size_t index = 0;    // in the table's ports
    RemoteLineSettings line;
    std::unique_ptr<RemotePort> port;
    std::string lastFailure = "not connected yet";
    RemotePortIo* bound = nullptr;  // the open PortIo, if any
  };

  bool Start(std::string* error);
  void Stop();
  Observation Observe() const;
  void OnPresence(Slot& slot, bool up, const std::string& why);

  Loop& m_loop;
  std::vector<RemoteDeviceConfig> m_remotes;
  GensioThread m_gensio;
  std::map<std::string, Slot> m_slots;  // by path "HOST:PORT"
  RemoteBackend* m_backend = nullptr;
  bool m_started = false;
};

}  // namespace commmgr
