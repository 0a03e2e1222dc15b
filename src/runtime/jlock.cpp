#include "runtime/jlock.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "log/log_file.h"
#include "runtime/held_locks.h"

// A plain mutex with the re-entry counted here rather than a
// std::recursive_mutex: with MinGW's libstdc++ a std::recursive_mutex is
// never destroyed (its destructor is trivial), and winpthreads keeps the
// heap block of every such mutex that was locked and the event of every
// one that was contended, so each short-lived lock leaked a handle. A
// std::mutex leaves nothing behind there.
struct JLock::Impl {
  std::mutex mutex;
  // The holder and its depth make the lock re-entrant and let Unlock refuse
  // a thread that does not hold it. Only the holder sets owner to its own
  // id, so a thread finds its own id there exactly while it holds the lock.
  std::atomic<std::thread::id> owner{std::thread::id()};
  uint32_t lDepth = 0;  // written by the holder only
};

JHeldLocks*& CurrentHeldLocks() {
  static thread_local JHeldLocks* t_pHeld = nullptr;
  return t_pHeld;
}

void ReleaseHeldLocks(JHeldLocks* pHeld) {
  if (pHeld == nullptr) return;
  while (!pHeld->vLocks.empty()) {
    JLock* pLock = pHeld->vLocks.back();
    if (pLock->Unlock() != JLOCK_OK) pHeld->vLocks.pop_back();
  }
}

JLock::JLock() : m_bCreated(false), m_hMutex(nullptr) { Init(); }

JLock::~JLock() { delete m_hMutex; }

int JLock::Init() {
  if (m_bCreated) return JLOCK_ALREADY_CREATED;
  m_hMutex = new (std::nothrow) Impl;
  m_bCreated = m_hMutex != nullptr;
  return m_bCreated ? JLOCK_OK : JLOCK_CREATE_FAILED;
}

int JLock::Lock() {
  if (!m_bCreated) return JLOCK_NOT_USABLE;
  const std::thread::id me = std::this_thread::get_id();
  if (m_hMutex->owner.load() != me) {
    if (!m_hMutex->mutex.try_lock()) {
      LogFlush();  // about to wait for the holder
      m_hMutex->mutex.lock();
    }
    m_hMutex->owner = me;
  }
  ++m_hMutex->lDepth;
  if (JHeldLocks* pHeld = CurrentHeldLocks()) pHeld->vLocks.push_back(this);
  return JLOCK_OK;
}

int JLock::Unlock() {
  if (!m_bCreated) return JLOCK_NOT_USABLE;
  if (m_hMutex->owner.load() != std::this_thread::get_id())
    return JLOCK_NOT_USABLE;
  if (JHeldLocks* pHeld = CurrentHeldLocks()) {
    auto it = std::find(pHeld->vLocks.rbegin(), pHeld->vLocks.rend(), this);
    if (it != pHeld->vLocks.rend()) pHeld->vLocks.erase(std::next(it).base());
  }
  if (--m_hMutex->lDepth == 0) {
    m_hMutex->owner = std::thread::id();
    m_hMutex->mutex.unlock();
  }
  return JLOCK_OK;
}

JLockGuard::JLockGuard(JLock* pLock) : m_pLock(pLock), m_bLocked(false) {
  if (m_pLock != nullptr) m_bLocked = m_pLock->Lock() == JLOCK_OK;
}

JLockGuard::~JLockGuard() {
  if (m_pLock != nullptr && m_bLocked) {
    m_pLock->Unlock();
    m_bLocked = false;
    m_pLock = nullptr;
  }
}
