/*
 * Wires the client, port and device tables to each other and turns what they report into frames
 * for clients. A client's message goes to HandleMessage with this core as its context; port bytes
 * return through OnPortData to the owning client, write results through SendResult. A lost client,
 * device or port reaches the other tables through the lambdas built in the constructor. These hold
 * a plain this, so the core must outlive every call of them.
 */
#include "manager_core.h"

#include "log.h"
#include "router.h"

namespace commmgr {

// Members are built in the order the header declares them, so the delegate of clients names ports
// before ports exists. That holds only while no delegate runs during construction. this->options
// is the core's own copy; plain options here would be the caller's object.
ManagerCore::ManagerCore(const Options& options, Loop& loop,
                         HolderFinder& holderFinder, PortOpener& serialPorts)
    : options(options),
      loop(loop),
      log(options.logRepeatWindowMs),
      openers{{"", &serialPorts}},
      holders(holderFinder),
      clients(
          loop, this->options, log,
          ClientTable::Delegate{
              [this](ClientRecord& client, const char* message, size_t length) {
                HandleMessage(*this, client, message, length);
              },
              [this](ClientRecord& client, bool held) {
                ports.SetPausedFor(client.id(), held);
              },
              [this](ClientRecord& client) {
                ports.ReleaseAllOf(client.id(), "its client went away",
                                   client.source());
              }}),
      ports(
          loop, log,
          PortTable::Delegate{
              [this](int32_t port, ClientId owner, const char* data,
                     size_t length) { OnPortData(port, owner, data, length); },
              [this](int32_t port, const std::vector<WriteAnswer>& answers) {
                // One batch can carry answers for different clients, so each is sent by its own
                // client id.
                for (const WriteAnswer& answer : answers)
                  SendResult(answer.client, port, answer.text);
              },
              [this](int32_t port, const std::string& why) {
                devices.HangUp(port, why);
              }}),
      devices(loop, this->options,
              DeviceTracker::Delegate{
                  [this](const Port& port, const std::string& reason) {
                    ports.Release(port.number, reason);
                  },
                  [this](int32_t port, const std::string& text) {
                    clients.Broadcast(EncodeFrame(port, COMMAND_TYPE_CONTROL,
                                                  DATA_TYPE_CONTROL, text));
                  }}) {}

void ManagerCore::Shutdown() {
  // Ports go first, while their clients are still there, and so carry this reason rather than that
  // of a lost client.
  for (int32_t number : ports.OpenPorts())
    ports.Release(number, "daemon stopping");
  clients.DisconnectAll("daemon stopping");
  devices.Stop();
}

PortOpener* ManagerCore::OpenerFor(const std::string& kind) {
  auto found = openers.find(kind);
  return found == openers.end() ? nullptr : found->second;
}

void ManagerCore::Answer(ClientRecord& client, int32_t port,
                         const std::string& text) {
  // Text of 200 bytes or more, or with a NUL in it, is logged as "(binary)"; the client still gets
  // it whole.
  LOG_DEBUG("answer to %s for port %d: %s", client.who().c_str(), port,
            text.size() < 200 && text.find('\0') == std::string::npos
                ? text.c_str()
                : "(binary)");
  clients.Send(
      client, EncodeFrame(port, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, text));
}

void ManagerCore::SendResult(ClientId id, int32_t port,
                             const std::string& text) {
  // The client may have gone since it queued the write; its result is then dropped.
  ClientRecord* client = clients.Find(id);
  if (!client) return;
  LOG_DEBUG("write result to %s for port %d: %s", client->who().c_str(), port,
            text.c_str());
  clients.Send(*client, EncodeFrame(port, COMMAND_TYPE_SEND_RESULT,
                                    DATA_TYPE_CONTROL, text));
}

void ManagerCore::NoteFault(ClientRecord& client, unsigned fault,
                            const std::string& detail) {
  // FirstFault tells the first fault of a kind from repeats, so a client repeating one mistake
  // adds a single warning.
  if (!client.FirstFault(fault)) {
    LOG_DEBUG("client %s: %s", client.who().c_str(), detail.c_str());
    return;
  }
  LOG_WARN("client %s: %s (further ones are logged with --verbose)",
           client.who().c_str(), detail.c_str());
}

void ManagerCore::OnPortData(int32_t port, ClientId owner, const char* data,
                             size_t length) {
  ClientRecord* client = clients.Find(owner);
  if (!client) return;
  LOG_DEBUG("port %d: %zu bytes for %s", port, length, client->who().c_str());
  clients.Send(*client, EncodeFrame(port, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT,
                                    data, length));
}

}  // namespace commmgr
