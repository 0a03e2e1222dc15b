// Events on condition variables. A waiting thread registers its wait slot
// (runtime/jthread.h) with every event it waits for and blocks on it; Set
// marks the registered slots and wakes them, and each woken waiter takes
// the set under the event's mutex, so an auto-reset event is consumed by
// exactly one of them and the others block again.
//
// Lock order: an event's m_mutex, then a slot's mutex (Set). A waiter never
// holds a slot's mutex while it takes an event's m_mutex.
#include "runtime/jevent.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "runtime/jthread.h"

JLock g_lock_JEvent;

namespace {

using Clock = std::chrono::steady_clock;

// Wait slots for threads outside the kit, reused from wait to wait (making
// a condition variable can cost system objects on some platforms). Never
// freed: there are at most as many as waits ever ran at once.
std::mutex& SpareSlotsMutex() {
  static std::mutex* pMutex = new std::mutex;
  return *pMutex;
}
std::vector<JWaitSlot*>& SpareSlots() {
  static std::vector<JWaitSlot*>* pSlots = new std::vector<JWaitSlot*>;
  return *pSlots;
}

class CBorrowedSlot {
 public:
  CBorrowedSlot() {
    {
      std::lock_guard<std::mutex> lock(SpareSlotsMutex());
      if (!SpareSlots().empty()) {
        m_pSlot = SpareSlots().back();
        SpareSlots().pop_back();
      }
    }
    if (m_pSlot == nullptr) m_pSlot = new JWaitSlot;
  }
  ~CBorrowedSlot() {
    std::lock_guard<std::mutex> lock(SpareSlotsMutex());
    SpareSlots().push_back(m_pSlot);
  }
  CBorrowedSlot(const CBorrowedSlot&) = delete;
  CBorrowedSlot& operator=(const CBorrowedSlot&) = delete;
  JWaitSlot& Slot() { return *m_pSlot; }

 private:
  JWaitSlot* m_pSlot = nullptr;
};

}  // namespace

JEvent::JEvent() : m_bSignalled(false), m_bManualReset(true) {
  g_lock_JEvent.Init();
}

JEvent::~JEvent() = default;

void JEvent::SetMode(bool bManualReset, bool bSet) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bManualReset = bManualReset;
  m_bSignalled = bSet;
}

void JEvent::Set() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bSignalled = true;
  for (JWaitSlot* pSlot : m_vWaiters) WakeWaitSlot(*pSlot);
}

void JEvent::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bSignalled = false;
}

bool JEvent::TakeOrRegister(JWaitSlot* pSlot) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bSignalled) {
    if (!m_bManualReset) m_bSignalled = false;
    return true;
  }
  if (pSlot != nullptr && std::find(m_vWaiters.begin(), m_vWaiters.end(),
                                    pSlot) == m_vWaiters.end())
    m_vWaiters.push_back(pSlot);
  return false;
}

void JEvent::Unregister(JWaitSlot* pSlot) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_vWaiters.erase(std::remove(m_vWaiters.begin(), m_vWaiters.end(), pSlot),
                   m_vWaiters.end());
}

namespace {

// Takes the slot off every event it was registered with, also when the wait
// is left by a forced end.
class Registration {
 public:
  Registration(JEvent** ppEvents, uint32_t n, JWaitSlot* pSlot)
      : m_ppEvents(ppEvents), m_n(n), m_pSlot(pSlot) {}
  ~Registration() { Release(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  void Release();

 private:
  JEvent** m_ppEvents;
  uint32_t m_n;
  JWaitSlot* m_pSlot;
};

}  // namespace

// Friend-free access: the unregistering goes through a small static helper.
struct JEventAccess {
  static bool TakeOrRegister(JEvent* p, JWaitSlot* s) {
    return p->TakeOrRegister(s);
  }
  static void Unregister(JEvent* p, JWaitSlot* s) { p->Unregister(s); }
};

void Registration::Release() {
  for (uint32_t i = 0; i < m_n; ++i)
    if (m_ppEvents[i] != nullptr)
      JEventAccess::Unregister(m_ppEvents[i], m_pSlot);
  m_n = 0;
}

int JEvent::Wait(JEvent* pEvent, uint32_t lTimeoutMs) {
  if (pEvent == nullptr) return JEVENT_WAIT_TIMEOUT;
  JEvent* events[1] = {pEvent};
  return WaitMultiple(1, events, false, lTimeoutMs);
}

int JEvent::WaitMultiple(uint32_t n, JEvent** ppEvents, bool bWaitAll,
                         uint32_t lTimeoutMs) {
  if (n == 0 || ppEvents == nullptr) return JEVENT_WAIT_TIMEOUT;
  for (uint32_t i = 0; i < n; ++i)
    if (ppEvents[i] == nullptr) return JEVENT_WAIT_TIMEOUT;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(lTimeoutMs);
  std::unique_ptr<bool[]> pSeen(new (std::nothrow) bool[n]());
  if (!pSeen) return JEVENT_WAIT_TIMEOUT;
  uint32_t lSeenCount = 0;
  JWaitSlot* pThreadSlot = CurrentThreadWaitSlot();
  std::unique_ptr<CBorrowedSlot> pBorrowed;
  if (pThreadSlot == nullptr) pBorrowed.reset(new CBorrowedSlot);
  JWaitSlot& slot = pThreadSlot != nullptr ? *pThreadSlot : pBorrowed->Slot();
  Registration registration(ppEvents, n, &slot);
  for (;;) {
    ArmWaitSlot(slot);
    // Lowest position first; an event counts once seen (waiting for all).
    for (uint32_t i = 0; i < n; ++i) {
      if (pSeen[i]) continue;
      if (!JEventAccess::TakeOrRegister(ppEvents[i], &slot)) continue;
      if (!bWaitAll) return JEVENT_WAIT_OBJECT_0 + static_cast<int>(i);
      pSeen[i] = true;
      if (++lSeenCount == n) return JEVENT_WAIT_OBJECT_0;
    }
    if (!BlockOnWaitSlot(slot, lTimeoutMs == 0 ? nullptr : &deadline)) {
      // One last look: a set that came with the deadline still counts.
      for (uint32_t i = 0; i < n; ++i) {
        if (pSeen[i] || !JEventAccess::TakeOrRegister(ppEvents[i], nullptr))
          continue;
        if (!bWaitAll) return JEVENT_WAIT_OBJECT_0 + static_cast<int>(i);
        pSeen[i] = true;
        if (++lSeenCount == n) return JEVENT_WAIT_OBJECT_0;
      }
      return JEVENT_WAIT_TIMEOUT;
    }
  }
}
