// A discovery backend that learns of changes through one descriptor (an
// inotify or a udev monitor): Start() opens it and watches it on the
// loop, OnReadable() runs whenever it is readable.
#pragma once

#include <sys/epoll.h>

#include <string>

#include "discovery.h"
#include "epoll_loop.h"

namespace commmgr {

class FdBackend : public DiscoveryBackend {
 public:
  // Without a loop the descriptor is opened but not watched.
  explicit FdBackend(EpollLoop* loop) : m_loop(loop) {}

  bool Start(std::string* error) final {
    if (!Open(error)) return false;
    if (m_loop && fd() >= 0)
      m_watch =
          m_loop->Watch(fd(), EPOLLIN, [this](uint32_t) { OnReadable(); });
    return true;
  }
  void Stop() override { m_watch.Reset(); }

  virtual int fd() const = 0;
  virtual void OnReadable() = 0;

 protected:
  // Opens the descriptor and looks for the first time.
  virtual bool Open(std::string* error) = 0;

 private:
  EpollLoop* m_loop;
  LoopHandle m_watch;
};

}  // namespace commmgr
