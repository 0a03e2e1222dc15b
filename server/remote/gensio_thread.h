// The thread that runs gensio: its own selector and os-funcs, so that
// connecting, TLS handshakes, telnet negotiation and the sockets' I/O never
// run on the daemon's loop. Every call into gensio is made on this thread;
// other threads hand it work through Post().
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "hand_off.h"

struct gensio_os_funcs;
struct selector_s;

namespace commmgr {

class GensioThread {
 public:
  GensioThread() = default;
  ~GensioThread();  // Stop()
  GensioThread(const GensioThread&) = delete;
  GensioThread& operator=(const GensioThread&) = delete;

  // False with `error` set when gensio cannot be set up.
  bool Start(std::string* error);
  // Runs the work posted so far, then ends the thread. Work posted later
  // is dropped.
  void Stop();

  // Any thread: `work` runs on the gensio thread, in post order.
  void Post(std::function<void()> work) { m_inbox.Post(std::move(work)); }

  // Only on the gensio thread.
  gensio_os_funcs* os() const { return m_os; }
  bool OnThread() const { return std::this_thread::get_id() == m_id; }
  // Connections not yet closed: Stop() lets them close first.
  void AddLive() { ++m_live; }
  void DropLive() { --m_live; }

 private:
  static void InboxReadable(int fd, void* self);
  void Run();

  HandOff m_inbox;
  selector_s* m_selector = nullptr;
  gensio_os_funcs* m_os = nullptr;
  std::thread m_thread;
  std::thread::id m_id;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_live{0};
};

}  // namespace commmgr
