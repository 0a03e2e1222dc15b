// Event with auto or manual reset. A wait blocks until the event is set (or
// its time-out passes, or its JThread is told to end) and wakes at once on
// Set; nothing polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/jlock.h"

#define JEVENT_WAIT_OK 0
#define JEVENT_WAIT_OBJECT_0 0
#define JEVENT_WAIT_TIMEOUT (-1)

// Kept for the kit's interface; the waits no longer need a global lock.
extern JLock g_lock_JEvent;

struct JWaitSlot;

class JEvent {
 public:
  JEvent();
  ~JEvent();
  JEvent(const JEvent&) = delete;
  JEvent& operator=(const JEvent&) = delete;

  void SetMode(bool bManualReset, bool bSet);
  // Sets the event and wakes its waiters. An auto-reset event releases
  // exactly one wait, however many wait on it.
  void Set();
  // Clears the event without waiting (drops a set that nobody took).
  void Reset();
  // lTimeoutMs 0: no limit. Time-outs run on the monotonic clock.
  static int Wait(JEvent* pEvent, uint32_t lTimeoutMs);
  static int WaitMultiple(uint32_t n, JEvent** ppEvents, bool bWaitAll,
                          uint32_t lTimeoutMs);

 private:
  friend struct JEventAccess;
  // Under m_mutex: takes the set (clearing an auto-reset event) or, when
  // not set and pSlot is given, registers the slot to be woken.
  bool TakeOrRegister(JWaitSlot* pSlot);
  void Unregister(JWaitSlot* pSlot);

  std::mutex m_mutex;
  bool m_bSignalled;                   // under m_mutex
  std::atomic<bool> m_bManualReset;    // set by SetMode before any use
  std::vector<JWaitSlot*> m_vWaiters;  // under m_mutex
};
