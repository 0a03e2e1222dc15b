/*
 * Passes each call on to the ManagerCore it owns: backends go to its device tracker, clients to
 * its client table, and messages through HandleMessage. The manager itself keeps only the flag
 * that says it was stopped.
 */
#include "comm_manager.h"

#include "manager_core.h"
#include "router.h"

namespace commmgr {

CommManager::CommManager(const Options& options, Loop& loop,
                         HolderFinder& holders, PortOpener& serialPorts)
    : m_core(
          std::make_unique<ManagerCore>(options, loop, holders, serialPorts)) {}

CommManager::~CommManager() { Stop(); }

void CommManager::AddPortKind(const std::string& kind, PortOpener& opener) {
  m_core->openers[kind] = &opener;
}

void CommManager::AddBackend(std::unique_ptr<DiscoveryBackend> backend) {
  m_core->devices.AddBackend(std::move(backend));
}

bool CommManager::Start(std::string* error) {
  return m_core->devices.Start(error);
}

void CommManager::Stop() {
  // The destructor calls this too, so after an explicit Stop the second call must do nothing.
  if (m_stopped) return;
  m_stopped = true;
  m_core->Shutdown();
}

bool CommManager::AtClientLimit(size_t* count) {
  // Asked before size() is read: AtLimit cuts clients whose peer has gone, so the count leaves
  // them out.
  const bool full = m_core->clients.AtLimit(kMaxClients);
  *count = m_core->clients.size();
  return full;
}

ClientId CommManager::Adopt(std::unique_ptr<ClientLink> link,
                            ClientIdentity identity) {
  return m_core->clients.Adopt(std::move(link), std::move(identity));
}

void CommManager::Deliver(ClientId id, const char* message, size_t length) {
  // A message for an id no longer in the table, or for a client waiting to be cut, is dropped
  // silently.
  if (ClientRecord* client = m_core->clients.Find(id))
    if (!client->closing()) HandleMessage(*m_core, *client, message, length);
}

void CommManager::RunDeferred() { m_core->clients.RunDeferred(); }

void CommManager::Drop(ClientId id, const std::string& reason) {
  m_core->clients.Disconnect(id, reason);
}

size_t CommManager::QueuedFor(ClientId id) const {
  const ClientRecord* client = m_core->clients.Find(id);
  return client ? client->queuedBytes() : 0;
}

bool CommManager::HasClient(ClientId id) const {
  return m_core->clients.Find(id) != nullptr;
}

}  // namespace commmgr
