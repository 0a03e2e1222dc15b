#include "runtime/jevent.h"

#include <chrono>
#include <memory>
#include <new>

#include "runtime/jthread.h"

JLock g_lock_JEvent;

namespace {

constexpr uint32_t kPollMs = 10;

using Clock = std::chrono::steady_clock;

// Monotonic: setting the system time neither ends a wait early nor
// stretches it.
bool TimedOut(Clock::time_point t0, uint32_t lTimeoutMs) {
  return lTimeoutMs != 0 &&
         Clock::now() - t0 >= std::chrono::milliseconds(lTimeoutMs);
}

}  // namespace

JEvent::JEvent() : m_bSignalled(false), m_bManualReset(true) {
  g_lock_JEvent.Init();
}

JEvent::~JEvent() = default;

void JEvent::SetMode(bool bManualReset, bool bSet) {
  m_bManualReset = bManualReset;
  m_bSignalled = bSet;
}

void JEvent::Set() {
  JLockGuard guard(&m_lock);
  m_bSignalled = true;
}

int JEvent::Wait(JEvent* pEvent, uint32_t lTimeoutMs) {
  if (pEvent == nullptr) return JEVENT_WAIT_TIMEOUT;
  const Clock::time_point t0 = Clock::now();
  JSleep(kPollMs);  // even a set event costs one poll
  while (!pEvent->m_bSignalled) {
    if (TimedOut(t0, lTimeoutMs)) return JEVENT_WAIT_TIMEOUT;
    JSleep(kPollMs);
  }
  if (!pEvent->m_bManualReset) {
    JLockGuard guard(&pEvent->m_lock);
    pEvent->m_bSignalled = false;
  }
  return JEVENT_WAIT_OK;
}

int JEvent::WaitMultiple(uint32_t n, JEvent** ppEvents, bool bWaitAll,
                         uint32_t lTimeoutMs) {
  if (n == 0 || ppEvents == nullptr) return JEVENT_WAIT_TIMEOUT;
  for (uint32_t i = 0; i < n; ++i)
    if (ppEvents[i] == nullptr) return JEVENT_WAIT_TIMEOUT;
  const Clock::time_point t0 = Clock::now();
  std::unique_ptr<bool[]> pSeen(new (std::nothrow) bool[n]());
  if (!pSeen) return JEVENT_WAIT_TIMEOUT;
  uint32_t lSeenCount = 0;
  for (;;) {
    JSleep(kPollMs);
    for (uint32_t i = 0; i < n; ++i) {
      JLockGuard global(&g_lock_JEvent);
      JEvent* pEvent = ppEvents[i];
      if (!pEvent->m_bSignalled) continue;
      if (!pEvent->m_bManualReset) {
        JLockGuard own(&pEvent->m_lock);
        pEvent->m_bSignalled = false;
      }
      if (!pSeen[i]) {
        pSeen[i] = true;
        ++lSeenCount;
      }
      if (!bWaitAll) return JEVENT_WAIT_OBJECT_0 + static_cast<int>(i);
      if (lSeenCount == n) return JEVENT_WAIT_OBJECT_0;
    }
    if (TimedOut(t0, lTimeoutMs)) return JEVENT_WAIT_TIMEOUT;
  }
}
