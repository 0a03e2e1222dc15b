// The Windows comm-manager's dispatch: clients from the pipe, ports from
// the discovery backends, requests answered as the Linux daemon answers
// them. It sees only the loop, client link, port and discovery
// interfaces, so it holds no Windows code itself.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client_link.h"
#include "discovery.h"
#include "loop.h"
#include "port_io.h"
#include "wire.h"

namespace commmgr {

enum class WinLogLevel { kDebug, kInfo, kWarn, kError };
using WinLogSink = std::function<void(WinLogLevel, const std::string&)>;

struct WinServerSettings {
  int32_t baud = 115200;
  size_t clientHighWater = 256 * 1024;
  size_t clientLowWater = 64 * 1024;
  size_t clientQueueLimit = 4 * 1024 * 1024;
  int64_t clientIdleTimeoutMs = 30000;
};

class WinServer {
 public:
  WinServer(Loop& loop, PortOpener& opener, WinServerSettings settings,
            WinLogSink log);
  ~WinServer();
  WinServer(const WinServer&) = delete;
  WinServer& operator=(const WinServer&) = delete;

  // Its devices come from these (not owned; they outlive the server).
  // `lookOnList`: the backend is told of no arrivals, so it looks again
  // whenever a client lists the ports (a [[device]] list).
  void AddBackend(DiscoveryBackend* backend, bool lookOnList);
  void AdoptClient(std::unique_ptr<ClientLink> link, ClientIdentity identity);
  // Releases every port and ends every client.
  void Shutdown();

 private:
  using ClientId = uint64_t;
  struct Client;
  struct OpenPort;
  struct PortEntry {
    int32_t number = -1;
    std::string key;
    std::string path;
    std::string deviceKey;
    std::string interfaceNumber;
    DiscoveryBackend* backend = nullptr;
    ClientId owner = 0;
    bool heldByOther = false;
    bool present = false;
  };
  struct DeviceEntry {
    std::string key;
    std::string name;
    std::vector<int32_t> ports;
  };

  void Log(WinLogLevel level, const std::string& line) {
    if (m_log) m_log(level, line);
  }
  Client* FindClient(ClientId id);
  void OnMessage(ClientId id, const char* message, size_t length);
  void HandleControl(Client& client, int32_t port, const std::string& text);
  void HandleWrite(Client& client, int32_t port, const char* data, size_t size);
  void NoteFault(Client& client, unsigned fault, const std::string& detail);
  void Send(Client& client, std::string frame);
  void Flush(Client& client);
  void AfterQueueChange(Client& client);
  void Answer(Client& client, int32_t port, const std::string& text);
  void SendResult(ClientId id, int32_t port, const std::string& text);
  void Broadcast(int32_t port, const std::string& text);
  void RequestDisconnect(Client& client, const std::string& reason);
  void Disconnect(ClientId id, const std::string& reason);
  void CheckStalled();

  std::string Enumerate();
  std::string Open(Client& client, int32_t number);
  std::string Close(Client& client, int32_t number);
  std::string State(Client& client, int32_t number);
  void CloseClientPorts(Client& client, const std::string& reason);

  void OnPortData(int32_t number, const char* data, size_t length);
  void FlushPort(int32_t number);
  void ArmWriteTimer(OpenPort& port);
  void OnWriteDeadline(int32_t number);
  void OnPortError(int32_t number, const std::string& why);
  void ReleasePort(int32_t number, const std::string& reason);
  void SetPortsPaused(Client& client, bool paused);
  void Linger(std::unique_ptr<PortIo> io);

  void OnDevicesChanged(DiscoveryBackend* backend);
  int32_t AssignNumber(const std::string& key);

  Loop& m_loop;
  PortOpener& m_opener;
  WinServerSettings m_settings;
  WinLogSink m_log;
  bool m_shutdown = false;

  std::map<ClientId, std::unique_ptr<Client>> m_clients;
  ClientId m_nextClient = 1;
  std::vector<std::pair<ClientId, std::string>> m_doomed;
  Timer m_stallTimer;

  std::vector<DiscoveryBackend*> m_backends;
  std::vector<DiscoveryBackend*> m_lookOnList;
  std::map<std::string, int32_t> m_numbers;  // interface key -> number
  std::map<int32_t, PortEntry> m_ports;
  std::map<std::string, DeviceEntry> m_devices;
  std::map<int32_t, std::unique_ptr<OpenPort>> m_open;
  struct Lingering {
    std::unique_ptr<PortIo> io;
    Timer timer;
  };
  std::map<uint64_t, Lingering> m_lingering;
  uint64_t m_nextLinger = 1;
};

}  // namespace commmgr
