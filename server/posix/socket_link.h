// A client's connection on Linux: one AF_UNIX SOCK_SEQPACKET socket, one
// frame per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client_link.h"
#include "epoll_loop.h"

namespace commmgr {

class SocketLink : public ClientLink {
 public:
  // Messages read per readiness turn: then other clients get theirs.
  static constexpr int kMessagesPerTurn = 4;

  // Takes over `fd` (a connected, non-blocking socket).
  SocketLink(EpollLoop& loop, int fd);
  ~SocketLink() override;

  void Start(Callbacks callbacks) override;
  SendStatus Send(const char* message, size_t length,
                  std::string* error) override;
  void SetReading(bool on) override;
  bool PeerClosed() override;
  void Close() override;

  int fd() const { return m_fd; }

 private:
  void OnEvents(uint32_t events);
  void Read(const Callbacks& callbacks, const std::shared_ptr<bool>& alive);
  void UpdateEvents();

  EpollLoop& m_loop;
  int m_fd;
  // Shared with the call in progress: a callback may destroy the link.
  std::shared_ptr<Callbacks> m_callbacks;
  LoopHandle m_watch;
  bool m_reading = true;
  bool m_wantWrite = false;
  // Lets a callback destroy the link: checked after each one.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace commmgr
