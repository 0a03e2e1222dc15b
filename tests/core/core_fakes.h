// Stand-ins for what an OS layer gives the core: a client link that keeps
// what was sent, a port whose device the test plays, a discovery backend
// the test publishes devices through.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_link.h"
#include "discovery.h"
#include "holder_finder.h"
#include "port_io.h"

namespace commmgr {
namespace coretest {

// One frame the core sent, decoded.
struct SentFrame {
  int32_t port = 0;
  int32_t command = 0;
  std::string text;
};

// What a test sees of a FakeLink (it outlives the link).
struct LinkState {
  std::vector<SentFrame> sent;
  bool blocked = false;  // Send answers kBlocked
  bool reading = true;
  bool closed = false;
  bool peerClosed = false;
  ClientLink::Callbacks callbacks;
  // The control texts sent, in order.
  std::vector<std::string> Texts() const;
};

class FakeLink : public ClientLink {
 public:
  explicit FakeLink(std::shared_ptr<LinkState> state)
      : m_state(std::move(state)) {}
  ~FakeLink() override { m_state->closed = true; }
  void Start(Callbacks callbacks) override {
    m_state->callbacks = std::move(callbacks);
  }
  SendStatus Send(const char* message, size_t length,
                  std::string* error) override;
  void SetReading(bool on) override { m_state->reading = on; }
  bool PeerClosed() override { return m_state->peerClosed; }
  void Close() override { m_state->closed = true; }

 private:
  std::shared_ptr<LinkState> m_state;
};

// What a test sees of a FakePort.
struct PortState {
  std::string written;
  size_t room = 1 << 20;   // bytes Write takes before it answers 0
  std::string writeError;  // when set, Write fails with it
  size_t pending = 0;      // OutputPending
  bool reading = true;
  bool stopped = false;
  bool destroyed = false;
  PortIo::Callbacks callbacks;
};

class FakePort : public PortIo {
 public:
  FakePort(std::string path, std::shared_ptr<PortState> state)
      : m_path(std::move(path)), m_state(std::move(state)) {}
  ~FakePort() override { m_state->destroyed = true; }
  void Start(Callbacks callbacks) override {
    m_state->callbacks = std::move(callbacks);
  }
  int64_t Write(const char* data, size_t length, std::string* error) override;
  size_t OutputPending() override { return m_state->pending; }
  void SetReading(bool on) override { m_state->reading = on; }
  // The callbacks stay with the test, which may be calling one now.
  void Stop() override { m_state->stopped = true; }
  bool Configure(const LineSettings&, PortOpenFailure*) override {
    return true;
  }
  const std::string& path() const override { return m_path; }

 private:
  std::string m_path;
  std::shared_ptr<PortState> m_state;
};

// Opens FakePorts; a path listed in `failures` fails with that failure.
class FakeOpener : public PortOpener {
 public:
  std::unique_ptr<PortIo> Open(const std::string& path,
                               const LineSettings& settings,
                               PortOpenFailure* failure) override;
  // With `slow` set the opens wait until the test finishes them.
  void OpenAsync(const std::string& path, const LineSettings& settings,
                 OpenDone done) override;
  // Finishes the oldest waiting open: Open's outcome, or `failure`.
  void FinishNext(const PortOpenFailure& failure = PortOpenFailure());
  size_t waiting() const { return m_waiting.size(); }
  // The state of the last port opened at `path`.
  std::shared_ptr<PortState> Last(const std::string& path) {
    return m_ports[path];
  }

  std::map<std::string, PortOpenFailure> failures;
  std::vector<int32_t> bauds;  // of every open
  bool slow = false;

 private:
  struct Waiting {
    std::string path;
    LineSettings settings;
    OpenDone done;
  };
  std::deque<Waiting> m_waiting;
  std::map<std::string, std::shared_ptr<PortState>> m_ports;
};

class FakeBackend : public DiscoveryBackend {
 public:
  const char* name() const override { return "fake"; }
  bool Start(std::string*) override {
    started = true;
    return true;
  }
  void Rescan() override { ++rescans; }
  void Show(Observation observation) { Publish(std::move(observation)); }

  bool started = false;
  int rescans = 0;
};

// A device of one or more interfaces at /dev/fakeN.
Observation Devices(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& seen);

}  // namespace coretest
}  // namespace commmgr
