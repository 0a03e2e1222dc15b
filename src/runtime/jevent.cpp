// Events on condition variables. A waiting thread registers its wait slot
// (runtime/jthread.h) with every event it waits for and blocks on it. Set
// of a manual-reset event wakes every registered slot; Set of an auto-reset
// event wakes only the first, since one set releases one wait. A woken
// waiter takes the set under the event's mutex; one that leaves the event
// without taking it (it took another event, timed out or was ended) passes
// the wake on to the next registered slot while the event is still set, so
// a set is never left with sleeping waiters.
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
  if (m_bManualReset) {
    for (JWaitSlot* pSlot : m_vWaiters) WakeWaitSlot(*pSlot);
  } else if (!m_vWaiters.empty()) {
    WakeWaitSlot(*m_vWaiters.front());
  }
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
  const auto itEnd = std::remove(m_vWaiters.begin(), m_vWaiters.end(), pSlot);
  if (itEnd == m_vWaiters.end()) return;
  m_vWaiters.erase(itEnd, m_vWaiters.end());
  // The wake of a set this waiter did not take goes to the next one.
  if (m_bSignalled && !m_bManualReset && !m_vWaiters.empty())
    WakeWaitSlot(*m_vWaiters.front());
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
  // Most waits are on a few events: their marks live on the stack.
  constexpr uint32_t kStackEvents = 8;
  bool aSeenOnStack[kStackEvents] = {};
  std::unique_ptr<bool[]> pSeenOnHeap;
  if (n > kStackEvents) {
    pSeenOnHeap.reset(new (std::nothrow) bool[n]());
    if (!pSeenOnHeap) return JEVENT_WAIT_TIMEOUT;
  }
  bool* pSeen = n > kStackEvents ? pSeenOnHeap.get() : aSeenOnStack;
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
      // Taken: further wakes of this event belong to other waiters.
      JEventAccess::Unregister(ppEvents[i], &slot);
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
