// Polled event (10 ms) with auto or manual reset.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/jlock.h"

#define JEVENT_WAIT_OK 0
#define JEVENT_WAIT_OBJECT_0 0
#define JEVENT_WAIT_TIMEOUT (-1)

extern JLock g_lock_JEvent;

class JEvent {
 public:
  JEvent();
  ~JEvent();
  JEvent(const JEvent&) = delete;
  JEvent& operator=(const JEvent&) = delete;

  void SetMode(bool bManualReset, bool bSet);
  void Set();
  // lTimeoutMs 0: no limit.
  static int Wait(JEvent* pEvent, uint32_t lTimeoutMs);
  static int WaitMultiple(uint32_t n, JEvent** ppEvents, bool bWaitAll,
                          uint32_t lTimeoutMs);

 private:
  JLock m_lock;
  std::atomic<bool> m_bSignalled;
  std::atomic<bool> m_bManualReset;
};
