#include "gensio_thread.h"

#include <gensio/gensio.h>
#include <gensio/gensio_unix.h>
#include <gensio/selector.h>

namespace commmgr {

GensioThread::~GensioThread() { Stop(); }

bool GensioThread::Start(std::string* error) {
  if (!m_inbox.ok()) {
    *error = "cannot make an eventfd for the gensio thread";
    return false;
  }
  // Only this thread ever waits in the selector, so it needs neither locks
  // nor a wake-up signal; other threads reach it through the inbox's fd.
  int err = sel_alloc_selector_nothread(&m_selector);
  if (err) {
    *error = "cannot make gensio's selector";
    return false;
  }
  if (gensio_unix_funcs_alloc(m_selector, 0, &m_os) != 0) {
    sel_free_selector(m_selector);
    m_selector = nullptr;
    *error = "cannot make gensio's os functions";
    return false;
  }
  sel_set_fd_handlers(m_selector, m_inbox.fd(), this, InboxReadable, nullptr,
                      nullptr, nullptr);
  sel_set_fd_read_handler(m_selector, m_inbox.fd(), SEL_FD_HANDLER_ENABLED);
  m_thread = std::thread([this] { Run(); });
  m_id = m_thread.get_id();
  return true;
}

void GensioThread::InboxReadable(int, void* self) {
  static_cast<GensioThread*>(self)->m_inbox.RunPending();
}

void GensioThread::Run() {
  // Sleeps until a socket, a timer or the inbox has something: an idle
  // thread never wakes.
  while (!m_stopping.load()) gensio_os_funcs_service(m_os, nullptr);
  // Let the closes the last work started finish (at most 500 ms).
  for (int round = 0; round < 100 && m_live.load() > 0; ++round) {
    gensio_time wait = {0, 5 * 1000 * 1000};
    gensio_os_funcs_service(m_os, &wait);
  }
  // The selector lets go of a handler only in a later pass.
  sel_clear_fd_handlers_norpt(m_selector, m_inbox.fd());
  gensio_time now = {0, 0};
  gensio_os_funcs_service(m_os, &now);
}

void GensioThread::Stop() {
  if (!m_thread.joinable()) return;
  Post([this] { m_stopping.store(true); });
  m_thread.join();
  m_inbox.Clear();
  gensio_os_funcs_free(m_os);
  m_os = nullptr;
  sel_free_selector(m_selector);  // ours: the os functions do not free it
  m_selector = nullptr;
}

}  // namespace commmgr
