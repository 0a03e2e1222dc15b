// JThread: a std::thread behind a start handshake, with a forced end that
// never terminates a thread wherever it happens to be.
//
// Forced end. Kill (and StopThread past its limit, and the destructor) only
// marks the thread as told to end and wakes it. The thread leaves at its
// next kit sleep or wait (JSleep, JEvent::Wait, JEvent::WaitMultiple) by
// throwing JThreadEndUnwind, which ThreadEntry catches; the unwinding runs
// the JLockGuard destructors on the way, and every JLock still held when
// the body is left (a bare Lock() without guard) is released by
// ThreadEntry from the thread's own record of held locks. The mark is
// sticky: application code that swallows the exception (our exported
// functions catch everything) meets it again at its next sleep or wait.
// Kill waits up to kKillAckMs for the thread to have left its body; for a
// thread at a sleep or wait that is at once, so after Kill returns 0 the
// body runs no further.
//
// A thread inside a call that does not return (a blocking read, an
// application callback) cannot be ended there. Kill then still clears the
// running state after kKillAckMs and returns 0; the thread leaves at its
// first sleep or wait after the call returns. So that it can never touch a
// destroyed object on the way out, everything it uses after its body is in
// JThreadState, which the thread co-owns (shared_ptr): the destructor
// joins a thread that has left its body and detaches one that has not, and
// the detached thread frees the state when it finally returns.
#include "runtime/jthread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "log/clock.h"
#include "log/log_file.h"
#include "runtime/held_locks.h"

namespace {

// How long Kill waits for a told-to-end thread to leave its body.
constexpr std::chrono::milliseconds kKillAckMs(200);
constexpr std::chrono::milliseconds kStopPollMs(80);

// Thrown at a sleep or wait of a thread told to end; caught by ThreadEntry.
struct JThreadEndUnwind {};

}  // namespace

struct JThreadState {
  explicit JThreadState(JThread* pOwner) : pThread(pOwner) {}

  JThread* const pThread;  // used by the thread only until its body begins
  // The thread's wait slot; its mutex and condition also guard and signal
  // the fields below.
  JWaitSlot slot;
  std::mutex& mutex = slot.mutex;
  std::condition_variable& wake = slot.wake;
  std::atomic<bool> bRunning{false};
  std::atomic<bool> bEndRequested{false};
  bool bBodyLeft = false;  // under mutex
  JHeldLocks heldLocks;    // touched by the thread itself only
};

namespace {

JThreadState*& CurrentState() {
  static thread_local JThreadState* t_pState = nullptr;
  return t_pState;
}

void RequestEnd(JThreadState& state) {
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.bEndRequested = true;
  }
  state.wake.notify_all();
}

bool WaitBodyLeft(JThreadState& state, std::chrono::milliseconds limit) {
  LogFlush();
  std::unique_lock<std::mutex> lock(state.mutex);
  return state.wake.wait_for(lock, limit, [&] { return state.bBodyLeft; });
}

// Throwing while another exception unwinds would end the process; such a
// thread simply stops sleeping and leaves with the exception in flight.
bool MayUnwind() { return std::uncaught_exceptions() == 0; }

}  // namespace

void JSleep(uint32_t lMilliseconds) {
  LogFlush();  // no line is held across a wait
  JThreadState* pState = CurrentState();
  if (pState == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(lMilliseconds));
    return;
  }
  {
    std::unique_lock<std::mutex> lock(pState->mutex);
    pState->wake.wait_for(lock, std::chrono::milliseconds(lMilliseconds),
                          [&] { return pState->bEndRequested.load(); });
  }
  if (pState->bEndRequested && MayUnwind()) throw JThreadEndUnwind();
}

// No thread_local object with a destructor: MinGW may free a thread's TLS
// block before running such destructors.
JWaitSlot* CurrentThreadWaitSlot() {
  JThreadState* pState = CurrentState();
  return pState != nullptr ? &pState->slot : nullptr;
}

void ArmWaitSlot(JWaitSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.bWoken = false;
}

bool BlockOnWaitSlot(JWaitSlot& slot,
                     const std::chrono::steady_clock::time_point* pDeadline) {
  JThreadState* pState = CurrentState();
  auto ready = [&] {
    return slot.bWoken || (pState != nullptr && pState->bEndRequested);
  };
  bool bReady = true;
  LogFlush();
  {
    std::unique_lock<std::mutex> lock(slot.mutex);
    if (pDeadline == nullptr)
      slot.wake.wait(lock, ready);
    else
      bReady = slot.wake.wait_until(lock, *pDeadline, ready);
  }
  if (pState != nullptr && pState->bEndRequested && MayUnwind())
    throw JThreadEndUnwind();
  return bReady;
}

void WakeWaitSlot(JWaitSlot& slot) {
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.bWoken = true;
  }
  slot.wake.notify_all();
}

bool JThreadEndRequested() {
  JThreadState* pState = CurrentState();
  return pState != nullptr && pState->bEndRequested;
}

JThread::JThread() : m_bLocksReady(false) {}

JThread::~JThread() {
  {
    // A thread that releases its own object (it is about to return) is
    // not told to end: it has nothing left to do.
    JLockGuard guard(&m_lock_Running);
    if (m_pState && m_pState->bRunning && m_pState.get() != CurrentState())
      Kill();
  }
  ReleaseEarlierThread();
}

void JThread::ThreadEntry(std::shared_ptr<JThreadState> pState) {
  // The thread's lines are collected; what is left is written as it ends.
  CLogBatchScope logBatch;
  CurrentState() = pState.get();
  CurrentHeldLocks() = &pState->heldLocks;
  JThread* pThread = pState->pThread;

  pThread->m_lock_BodyStarted.Lock();
  pThread->m_lock_Running.Lock();
  pState->bRunning = true;
  pThread->m_lock_Running.Unlock();
  pThread->m_lock_Start.Lock();
  pThread->m_lock_Start.Unlock();

  try {
    if (pState->bEndRequested)
      pThread->SignalStarted();  // killed before its body began
    else
      pThread->Run();
  } catch (const JThreadEndUnwind&) {
    // Told to end: the body has been left at a sleep or wait.
  } catch (...) {
    // An exception leaving a thread would end the whole process.
  }
  // From here on the object may be gone: only the state is used.
  ReleaseHeldLocks(&pState->heldLocks);
  // Written before anyone can learn that the body was left.
  LogFlush();
  {
    std::lock_guard<std::mutex> lock(pState->mutex);
    pState->bRunning = false;
    pState->bBodyLeft = true;
  }
  pState->wake.notify_all();
  CurrentHeldLocks() = nullptr;
  CurrentState() = nullptr;
}

int JThread::Start() {
  if (!m_bLocksReady) {
    for (JLock* pLock : {&m_lock_Running, &m_lock_Start, &m_lock_BodyStarted})
      if (!pLock->m_bCreated && pLock->Init() != JLOCK_OK)
        return JTHREAD_NO_LOCKS;
    m_bLocksReady = true;
  }
  {
    JLockGuard guard(&m_lock_Running);
    if (m_pState && m_pState->bRunning) return JTHREAD_RUNNING;
  }
  m_lock_Start.Lock();
  ReleaseEarlierThread();
  std::shared_ptr<JThreadState> pState;
  try {
    pState = std::make_shared<JThreadState>(this);
    {
      JLockGuard guard(&m_lock_Running);
      m_pState = pState;
    }
    m_hThread = std::thread(&JThread::ThreadEntry, pState);
  } catch (...) {
    m_lock_Start.Unlock();
    return JTHREAD_START_FAILED;
  }
  m_lock_Running.Lock();
  while (!pState->bRunning) {
    m_lock_Running.Unlock();
    std::this_thread::yield();
    m_lock_Running.Lock();
  }
  m_lock_Running.Unlock();
  m_lock_Start.Unlock();
  m_lock_BodyStarted.Lock();  // until Run has called SignalStarted
  m_lock_BodyStarted.Unlock();
  return JTHREAD_OK;
}

bool JThread::IsRunning() {
  JLockGuard guard(&m_lock_Running);
  return m_pState && m_pState->bRunning;
}

int JThread::Kill() {
  JLockGuard guard(&m_lock_Running);
  std::shared_ptr<JThreadState> pState = m_pState;
  if (!pState || !pState->bRunning) return JTHREAD_NOT_RUNNING;
  RequestEnd(*pState);
  if (pState.get() != CurrentState()) WaitBodyLeft(*pState, kKillAckMs);
  pState->bRunning = false;
  return JTHREAD_OK;
}

void JThread::SignalStarted() { m_lock_BodyStarted.Unlock(); }

bool JThread::WaitForEnd(uint32_t lMilliseconds) {
  std::shared_ptr<JThreadState> pState;
  {
    JLockGuard guard(&m_lock_Running);
    pState = m_pState;
  }
  if (!pState) return true;
  if (pState.get() == CurrentState()) return false;
  return WaitBodyLeft(*pState, std::chrono::milliseconds(lMilliseconds));
}

void JThread::StopWithin(int32_t lSeconds) {
  if (!IsRunning() || IsOwnThread()) return;
  // Whole seconds on the monotonic clock: the thread gets at least
  // lSeconds-1 and at most lSeconds seconds, plus one poll.
  auto wholeSeconds = [] { return MonotonicMs() / 1000; };
  const auto t0 = wholeSeconds();
  while (IsRunning()) {
    if (wholeSeconds() - t0 >= lSeconds) break;
    LogFlush();
    std::this_thread::sleep_for(kStopPollMs);
  }
  if (IsRunning()) Kill();
}

bool JThread::IsOwnThread() {
  JLockGuard guard(&m_lock_Running);
  return m_pState && m_pState.get() == CurrentState();
}

// Joins the earlier thread when it has left its body (it is about to
// return); detaches it otherwise, leaving it its co-owned state.
void JThread::ReleaseEarlierThread() {
  if (!m_hThread.joinable()) return;
  std::shared_ptr<JThreadState> pState;
  {
    JLockGuard guard(&m_lock_Running);
    pState = m_pState;
  }
  bool bLeft = false;
  if (pState && pState.get() != CurrentState()) {
    std::lock_guard<std::mutex> lock(pState->mutex);
    bLeft = pState->bBodyLeft;
  }
  LogFlush();
  if (bLeft)
    m_hThread.join();
  else
    m_hThread.detach();
}
