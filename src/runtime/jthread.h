// Thread objects with a start handshake and a cooperative forced end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/jlock.h"

// Sleeps in the kit's interruptible way: a thread that has been told to end
// (Kill, StopThread past its limit) leaves at this point.
void JSleep(uint32_t lMilliseconds);

// True when the calling thread is a JThread that has been told to end.
bool JThreadEndRequested();

// What a thread blocks on inside a kit wait: an event's Set marks the slot
// and wakes it; so does the forced end of a JThread (for a JThread the slot
// is part of its bookkeeping, any other thread borrows one for the wait).
struct JWaitSlot {
  std::mutex mutex;
  std::condition_variable wake;
  bool bWoken = false;  // under mutex: an event was set since the last arm
};

// The calling JThread's slot, or null on any other thread (which then
// borrows a spare slot for the wait).
JWaitSlot* CurrentThreadWaitSlot();
// Clears the slot's mark before the caller registers it with events.
void ArmWaitSlot(JWaitSlot& slot);
// Blocks until the slot is marked, pDeadline (when not null) passes, or the
// calling JThread is told to end (then it leaves as at JSleep). False when
// the deadline passed unmarked.
bool BlockOnWaitSlot(JWaitSlot& slot,
                     const std::chrono::steady_clock::time_point* pDeadline);
// Marks the slot and wakes its thread (called by JEvent::Set).
void WakeWaitSlot(JWaitSlot& slot);

// Bookkeeping of one started thread, co-owned by the thread and its object.
struct JThreadState;

// Results of Start / StartThread and Kill.
enum : int {
  JTHREAD_OK = 0,
  JTHREAD_NO_LOCKS = -1,      // Start: the handshake locks could not be made
  JTHREAD_START_FAILED = -2,  // Start: the system thread could not be made
  JTHREAD_NOT_RUNNING = -4,   // Kill: no thread runs
  JTHREAD_RUNNING = -5,       // Start: a thread runs already
};

class JThread {
 public:
  JThread();
  virtual ~JThread();
  JThread(const JThread&) = delete;
  JThread& operator=(const JThread&) = delete;

  // JTHREAD_OK, JTHREAD_NO_LOCKS, JTHREAD_START_FAILED, JTHREAD_RUNNING
  int Start();
  bool IsRunning();
  int Kill();  // JTHREAD_OK, JTHREAD_NOT_RUNNING
  void SignalStarted();

  // Waits up to lMilliseconds for the thread started last to have left its
  // body (returned, or unwound after a Kill). True when it has, or when no
  // thread was ever started.
  bool WaitForEnd(uint32_t lMilliseconds);

 protected:
  virtual void Run() = 0;

  // StopThread of the templates: lets the thread run on for up to
  // lSeconds whole seconds, polling every 80 ms, then Kill.
  void StopWithin(int32_t lSeconds);

 private:
  static void ThreadEntry(std::shared_ptr<JThreadState> pState);
  void ReleaseEarlierThread();
  bool IsOwnThread();

  std::thread m_hThread;                   // the thread started last
  std::shared_ptr<JThreadState> m_pState;  // its bookkeeping; m_lock_Running
  JLock m_lock_Running;
  JLock m_lock_Start;
  JLock m_lock_BodyStarted;
  bool m_bLocksReady;
};

template <class T, class R>
class JThreadT : public JThread {
 public:
  typedef R (T::*PFN_MEMBER)();
  ~JThreadT() override;
  int StartThread(T* pObject, PFN_MEMBER pfnMember);
  void StopThread(int32_t lSeconds);

 protected:
  void Run() override;

 private:
  PFN_MEMBER m_pfnMember = nullptr;
  T* m_pObject = nullptr;
};

template <class T, class A, class R>
class JThreadTP : public JThread {
 public:
  typedef R (T::*PFN_MEMBER)(A);
  ~JThreadTP() override;
  int StartThread(T* pObject, PFN_MEMBER pfnMember, A arg);
  void StopThread(int32_t lSeconds);

 protected:
  void Run() override;

 private:
  A m_arg{};
  PFN_MEMBER m_pfnMember = nullptr;
  T* m_pObject = nullptr;
};

template <class T, class R>
JThreadT<T, R>::~JThreadT() {
  StopThread(5);
}

template <class T, class R>
int JThreadT<T, R>::StartThread(T* pObject, PFN_MEMBER pfnMember) {
  if (IsRunning()) return JTHREAD_RUNNING;
  m_pObject = pObject;
  m_pfnMember = pfnMember;
  return Start();
}

template <class T, class R>
void JThreadT<T, R>::StopThread(int32_t lSeconds) {
  StopWithin(lSeconds);
}

// The members are copied before SignalStarted: once Start has returned the
// owner may destroy this object while the member function still runs, so
// nothing here touches the object after the handshake.
template <class T, class R>
void JThreadT<T, R>::Run() {
  T* pObject = m_pObject;
  PFN_MEMBER pfnMember = m_pfnMember;
  SignalStarted();
  if (pObject != nullptr && pfnMember != nullptr) (void)(pObject->*pfnMember)();
}

template <class T, class A, class R>
JThreadTP<T, A, R>::~JThreadTP() {
  StopThread(5);
}

template <class T, class A, class R>
int JThreadTP<T, A, R>::StartThread(T* pObject, PFN_MEMBER pfnMember, A arg) {
  if (IsRunning()) return JTHREAD_RUNNING;
  m_pObject = pObject;
  m_pfnMember = pfnMember;
  m_arg = arg;
  return Start();
}

template <class T, class A, class R>
void JThreadTP<T, A, R>::StopThread(int32_t lSeconds) {
  StopWithin(lSeconds);
}

template <class T, class A, class R>
void JThreadTP<T, A, R>::Run() {
  T* pObject = m_pObject;
  PFN_MEMBER pfnMember = m_pfnMember;
  A arg = m_arg;
  SignalStarted();
  if (pObject != nullptr && pfnMember != nullptr)
    (void)(pObject->*pfnMember)(arg);
}
