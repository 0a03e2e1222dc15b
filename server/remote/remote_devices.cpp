/*
 * Joins the configured ports to the core: starting the backend builds one slot per HOST:PORT with
 * its RemotePort, whose callbacks come back on the loop. A presence change updates the slot, fails
 * the PortIo bound to it and publishes a fresh observation. Open binds one RemotePortIo at a time
 * to a slot; bytes go down through its Write and come up through the slot's bound pointer. That
 * pointer is cleared by the PortIo's destructor or by Detach, whichever comes first.
 */
#include "remote_devices.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include "log.h"

namespace commmgr {

// ---- the backend

class RemoteBackend : public DiscoveryBackend {
 public:
  explicit RemoteBackend(RemoteDevices& devices) : m_devices(devices) {}
  // Reaches the devices through a plain reference, so the RemoteDevices must outlive the backend
  // it made.
  ~RemoteBackend() override {
    m_devices.Stop();
    m_devices.m_backend = nullptr;
  }
  const char* name() const override { return "remote"; }
  bool Start(std::string* error) override {
    if (!m_devices.Start(error)) return false;
    Publish(m_devices.Observe());
    return true;
  }
  void Stop() override { m_devices.Stop(); }
  void Rescan() override { Publish(m_devices.Observe()); }
  void Changed() { Publish(m_devices.Observe()); }

 private:
  RemoteDevices& m_devices;
};

// ---- an open port

// Bytes handed to the gensio thread and not yet confirmed sent: like a
// tty's output buffer, Write takes this much ahead.
constexpr size_t kWriteWindow = 16 * 1024;

class RemotePortIo : public PortIo {
 public:
  RemotePortIo(RemoteDevices::Slot& slot, std::string path)
      : m_slot(&slot), m_path(std::move(path)) {
    m_slot->bound = this;
  }
  // After Detach the slot may be gone, so nothing is touched. Otherwise reading is switched back
  // on, because the link keeps that flag between openings and a paused one would leave the next
  // PortIo without data.
  ~RemotePortIo() override {
    if (!m_slot) return;
    m_slot->bound = nullptr;
    m_slot->port->SetReading(true);
    m_slot->port->Release();
  }

  void Start(Callbacks callbacks) override {
    m_callbacks = std::move(callbacks);
  }
  int64_t Write(const char* data, size_t length, std::string* error) override {
    if (!m_slot || !m_slot->port->up()) {
      *error = "connection lost";
      return -1;
    }
    // A full window takes nothing and returns 0; the flag makes Written call writable once there
    // is room again.
    if (m_inFlight >= kWriteWindow) {
      m_wantWritable = true;
      return 0;
    }
    // May take only part: with 16000 bytes in flight, 384 of 1000 offered are taken, and the
    // caller has to offer the rest again.
    const size_t take = std::min(length, kWriteWindow - m_inFlight);
    m_sizes.push_back(take);
    m_inFlight += take;
    m_slot->port->Write(std::string(data, take));
    return static_cast<int64_t>(take);
  }
  size_t OutputPending() override { return m_slot ? m_inFlight : 0; }
  void SetReading(bool on) override {
    if (m_slot) m_slot->port->SetReading(on);
  }
  void Stop() override { m_stopped = true; }
  // Takes only the baud from the caller; the other line settings stay those of the table. True
  // means the request was queued, not that the far end has accepted it.
  bool Configure(const LineSettings& settings, PortOpenFailure*) override {
    if (!m_slot) return false;
    RemoteLineSettings line = m_slot->line;
    line.rate = static_cast<uint32_t>(settings.baud);
    m_slot->port->Open(line);
    return true;
  }
  const std::string& path() const override { return m_path; }
  int32_t OwnBaud() const override {
    return m_slot ? static_cast<int32_t>(m_slot->line.rate) : 0;
  }

  // From RemoteDevices, on the loop.
  void Data(const char* data, size_t length) {
    if (!m_stopped && m_callbacks.data) m_callbacks.data(data, length);
  }
  void Written() {
    if (m_sizes.empty()) return;
    // A confirmation carries no size here, so the oldest entry tells how much room it frees: 16384
    // in flight with 4096 at the front leaves 12288.
    m_inFlight -= m_sizes.front();
    m_sizes.pop_front();
    if (m_wantWritable && m_inFlight < kWriteWindow && !m_stopped) {
      m_wantWritable = false;
      if (m_callbacks.writable) m_callbacks.writable();
    }
  }
  // The connection is gone: the port fails (the core releases it).
  void Lost(const std::string& why) {
    // Detached before the callback runs, so a callback that writes again or destroys this object
    // no longer reaches the slot.
    Detach();
    std::string text = "connection lost: " + why;
    if (m_inFlight > 0)
      text += " (" + std::to_string(m_inFlight) + " bytes taken, not sent)";
    m_inFlight = 0;
    if (!m_stopped && m_callbacks.error) m_callbacks.error(text);
  }
  // The daemon is stopping: no callback, writes fail from now on.
  void Detach() {
    if (m_slot) m_slot->bound = nullptr;
    m_slot = nullptr;
  }

 private:
  RemoteDevices::Slot* m_slot;
  std::string m_path;
  Callbacks m_callbacks;
  std::deque<size_t> m_sizes;  // of the writes in flight, in order
  size_t m_inFlight = 0;
  bool m_wantWritable = false;
  bool m_stopped = false;
};

// ---- the devices

RemoteDevices::RemoteDevices(Loop& loop,
                             std::vector<RemoteDeviceConfig> remotes)
    : m_loop(loop), m_remotes(std::move(remotes)) {}

RemoteDevices::~RemoteDevices() { Stop(); }

std::unique_ptr<DiscoveryBackend> RemoteDevices::MakeBackend() {
  auto backend = std::make_unique<RemoteBackend>(*this);
  m_backend = backend.get();
  return backend;
}

bool RemoteDevices::Start(std::string* error) {
  if (m_started) return true;
  if (!m_gensio.Start(error)) return false;
  m_started = true;
  for (const RemoteDeviceConfig& remote : m_remotes)
    for (size_t i = 0; i < remote.ports.size(); ++i) {
      const RemotePortSettings& settings = remote.ports[i];
      // The first table to name a HOST:PORT keeps it. A skipped duplicate still uses up its index,
      // so the device's other ports keep their numbers.
      auto inserted = m_slots.emplace(settings.hostPort, Slot());
      if (!inserted.second) {
        LOG_WARN(
            "remote %s: %s is a port of another [[remote]] already; "
            "not served twice",
            remote.name.c_str(), settings.hostPort.c_str());
        continue;
      }
      // References into a std::map stay valid while others are inserted, so the callbacks below
      // may hold this one until Stop clears the map.
      Slot& slot = inserted.first->second;
      slot.device = remote.name;
      slot.index = i;
      slot.line = settings.line;
      RemotePort::Callbacks callbacks;
      callbacks.presence = [this, &slot](bool up, const std::string& why) {
        OnPresence(slot, up, why);
      };
      callbacks.data = [&slot](const char* data, size_t length) {
        if (slot.bound) slot.bound->Data(data, length);
      };
      callbacks.written = [&slot](uint64_t, bool) {
        if (slot.bound) slot.bound->Written();
      };
      Loop* loop = &m_loop;
      slot.port = std::make_unique<RemotePort>(
          &m_gensio,
          [loop](std::function<void()> work) { loop->Post(std::move(work)); },
          settings, callbacks);
      slot.port->Start();
    }
  return true;
}

// A second call does nothing, so the backend and the destructor can both make it. PortIos are
// detached while their slots still exist, and the slots go before the thread stops because it has
// to receive their closes.
void RemoteDevices::Stop() {
  if (!m_started) return;
  m_started = false;
  for (auto& item : m_slots)
    if (item.second.bound) item.second.bound->Detach();
  m_slots.clear();  // each port posts its close to the gensio thread
  m_gensio.Stop();
}

Observation RemoteDevices::Observe() const {
  // Works out per device whether one port is up, before listing anything: with 3001 up and 3002
  // down both are listed, with both down neither is.
  std::map<std::string, bool> anyUp;
  for (const auto& item : m_slots)
    anyUp[item.second.device] =
        anyUp[item.second.device] || item.second.port->up();
  Observation observation;
  for (const auto& item : m_slots) {
    const Slot& slot = item.second;
    if (!anyUp[slot.device]) continue;
    char number[8];
    // The position in the table in hex, at least two digits: 0 gives 00, 10 gives 0a. It is part
    // of the key, so reordering a table's ports changes their keys.
    snprintf(number, sizeof number, "%02zx", slot.index);
    ObservedInterface interface;
    interface.key = "remote:" + slot.device + ":" + number;
    interface.path = item.first;
    interface.interfaceNumber = number;
    interface.kind = kKind;
    AddToObservation(observation, "remote:" + slot.device, slot.device,
                     interface);
  }
  return observation;
}

void RemoteDevices::OnPresence(Slot& slot, bool up, const std::string& why) {
  const std::string& hostPort = slot.port->settings().hostPort;
  if (up) {
    LOG_INFO("remote %s: %s connected", slot.device.c_str(), hostPort.c_str());
  } else {
    slot.lastFailure = why;
    LOG_WARN("remote %s: cannot reach %s: %s", slot.device.c_str(),
             hostPort.c_str(), why.c_str());
    // The PortIo fails before the new observation is published, so its holder hears of the loss
    // first.
    if (slot.bound) slot.bound->Lost(why);
  }
  if (m_backend) m_backend->Changed();
}

std::unique_ptr<PortIo> RemoteDevices::Open(const std::string& path,
                                            const LineSettings&,
                                            PortOpenFailure* failure) {
  auto found = m_slots.find(path);
  if (found == m_slots.end()) {
    failure->error = PortOpenError::kCannotOpen;
    failure->systemText = "not a configured remote port";
    return nullptr;
  }
  Slot& slot = found->second;
  if (slot.bound) {
    failure->error = PortOpenError::kHeld;
    return nullptr;
  }
  // The [[remote]] table's line settings, not the local ports' baud.
  const RemoteLineSettings line = slot.line;
  if (!slot.port->up()) {
    failure->error = PortOpenError::kUnreachable;
    failure->systemText = slot.lastFailure;
    slot.port->Open(line);  // tries at once instead of after back-off
    // No PortIo exists to use the answer, so the request is withdrawn at once; the connection
    // attempt it set off goes on.
    slot.port->Release();
    return nullptr;
  }
  auto io = std::make_unique<RemotePortIo>(slot, path);
  // Not waited for: until the far end confirms the settings, the link holds back what the PortIo
  // writes.
  slot.port->Open(line);
  return io;
}

}  // namespace commmgr
