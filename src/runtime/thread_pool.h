// Leader/follower reader pool: one worker at a time reads through the
// get-data call; on a record it hands the reading role to an idle worker
// and processes the record itself.
//
// Everything the workers touch lives in a core co-owned by the pool and by
// each of its workers, so a worker that comes back from the get-data call
// (or from the processing call) after the pool was destroyed finds its own
// pool's stopped flag and callbacks, never freed memory and never a pool
// created later. Worker thread objects are released once their threads
// have returned: by WaitForWorkers or the destructor, or, for a worker
// still out when the pool is destroyed, by the worker itself as its last
// act.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "log/log_file.h"
#include "runtime/jevent.h"
#include "runtime/jlock.h"
#include "runtime/jthread.h"

template <class T>
struct S_POOL_CALLBACKS {
  T* (*pfnGetData)(void* pContext);
  void (*pfnProcessData)(T* pRecord, void* pContext);
  void* pContext;
};

template <class T>
class CThreadPool {
 public:
  typedef JThreadTP<CThreadPool<T>, void*, void> CWorkerThread;

  explicit CThreadPool(uint32_t lMinThreads);
  ~CThreadPool();
  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;

  bool Init(T* (*pfnGetData)(void*), void (*pfnProcessData)(T*, void*),
            void* pContext);
  void End_All_Threads(uint32_t lTimeoutMs, bool bGraceful);

  // Waits up to lTimeoutMs for every worker thread of this pool to have
  // returned. True when all have.
  bool WaitForWorkers(uint32_t lTimeoutMs);

  // Worker thread objects of this record type not yet released.
  static uint32_t LiveWorkerObjects() { return s_lLiveWorkers; }

  // The callbacks and the running flag of the pool initialised last.
  inline static std::atomic<S_POOL_CALLBACKS<T>*> s_pCallbacks{nullptr};
  inline static std::atomic<bool> s_bRunning{false};

 private:
  class CPoolWorker;
  struct S_POOL_CORE;
  class CWorkerLeave;

  bool Create_Threads(uint32_t lCount);
  void Task_Thread(void* pMyThread);
  static bool Elect_New_Leader(S_POOL_CORE& core);

  static bool AcquireReadingRole(S_POOL_CORE& core, CWorkerThread* pMyThread);
  static void MoveWorker(S_POOL_CORE& core, CWorkerThread* pMyThread,
                         bool bToBusy);
  static void EndFollower(S_POOL_CORE& core, CWorkerThread* pMyThread);
  static void Remove(std::deque<CWorkerThread*>& queue, CWorkerThread* pWho);
  static void ReleaseWorkers(S_POOL_CORE& core, bool bPoolGone);
  void MarkStopped(S_POOL_CORE& core);
  static unsigned LowBits(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
  }

  inline static std::atomic<uint32_t> s_lLiveWorkers{0};

  uint32_t m_min_threads;
  bool m_bInited;
  // One core per Init attempt; back() is the current one. A core whose
  // Init failed keeps its ended (or still blocked) workers apart from a
  // later attempt.
  std::vector<std::shared_ptr<S_POOL_CORE>> m_vCores;
};

template <class T>
struct CThreadPool<T>::S_POOL_CORE {
  S_POOL_CORE() {
    m_event_NewLeader.SetMode(false, false);
    m_event_EndAll.SetMode(true, false);
    m_event_AllEnded.SetMode(false, false);
  }

  std::deque<CWorkerThread*> m_deque_pt_all;
  std::deque<CWorkerThread*> m_deque_pt_idle;
  std::deque<CWorkerThread*> m_deque_pt_busy;
  CWorkerThread* m_pt_leader = nullptr;
  JLock m_lock_pt_leader;
  JLock m_lock_Leader;
  JEvent m_event_NewLeader;
  JEvent m_event_EndAll;
  JEvent m_event_AllEnded;

  std::unique_ptr<S_POOL_CALLBACKS<T>> m_pCallbackRecord;
  std::atomic<S_POOL_CALLBACKS<T>*> m_pCallbacks{nullptr};  // null: pool gone
  std::atomic<bool> m_bRunning{false};
  bool m_bUsed = false;  // an Init has run on it (owner thread only)

  // The worker objects not yet released, and who releases them.
  std::mutex m_mutexWorkers;
  std::vector<CPoolWorker*> m_vWorkers;
  bool m_bPoolGone = false;
};

template <class T>
class CThreadPool<T>::CPoolWorker : public CWorkerThread {
 public:
  explicit CPoolWorker(std::shared_ptr<S_POOL_CORE> pCore)
      : m_pCore(std::move(pCore)) {
    ++s_lLiveWorkers;
  }
  ~CPoolWorker() override { --s_lLiveWorkers; }

  std::shared_ptr<S_POOL_CORE> m_pCore;
  bool m_bLeft = false;  // Task_Thread has been left; m_mutexWorkers
};

// Runs when Task_Thread is left, by return or by a forced end. Once the
// pool is gone, the worker releases its own thread object: nothing of the
// object is used after that.
template <class T>
class CThreadPool<T>::CWorkerLeave {
 public:
  CWorkerLeave(S_POOL_CORE& core, CPoolWorker* pWorker)
      : m_core(core), m_pWorker(pWorker) {}
  CWorkerLeave(const CWorkerLeave&) = delete;
  CWorkerLeave& operator=(const CWorkerLeave&) = delete;
  ~CWorkerLeave() {
    bool bReleaseSelf = false;
    {
      std::lock_guard<std::mutex> lock(m_core.m_mutexWorkers);
      m_pWorker->m_bLeft = true;
      bReleaseSelf = m_core.m_bPoolGone;
      if (bReleaseSelf) {
        auto& v = m_core.m_vWorkers;
        v.erase(std::remove(v.begin(), v.end(), m_pWorker), v.end());
      }
    }
    if (!bReleaseSelf) return;
    {
      JLockGuard guard(&m_core.m_lock_Leader);
      Remove(m_core.m_deque_pt_all, m_pWorker);
      Remove(m_core.m_deque_pt_idle, m_pWorker);
      Remove(m_core.m_deque_pt_busy, m_pWorker);
    }
    delete m_pWorker;
  }

 private:
  S_POOL_CORE& m_core;
  CPoolWorker* m_pWorker;
};

template <class T>
CThreadPool<T>::CThreadPool(uint32_t lMinThreads)
    : m_min_threads(lMinThreads), m_bInited(false) {
  m_vCores.push_back(std::make_shared<S_POOL_CORE>());
}

template <class T>
CThreadPool<T>::~CThreadPool() {
  for (const std::shared_ptr<S_POOL_CORE>& pCore : m_vCores) {
    // Workers still out must find nothing to call and nothing to wait for.
    MarkStopped(*pCore);
    pCore->m_pCallbacks = nullptr;
    S_POOL_CALLBACKS<T>* pRecord = pCore->m_pCallbackRecord.get();
    if (pRecord != nullptr)
      s_pCallbacks.compare_exchange_strong(pRecord, nullptr);
    pCore->m_event_EndAll.Set();
    ReleaseWorkers(*pCore, true);
  }
}

template <class T>
bool CThreadPool<T>::Init(T* (*pfnGetData)(void*),
                          void (*pfnProcessData)(T*, void*), void* pContext) {
  if (m_bInited || pfnGetData == nullptr || pfnProcessData == nullptr)
    return false;
  try {
    if (m_vCores.back()->m_bUsed)
      m_vCores.push_back(std::make_shared<S_POOL_CORE>());
  } catch (const std::bad_alloc&) {
    return false;
  }
  S_POOL_CORE& core = *m_vCores.back();
  S_POOL_CALLBACKS<T>* pRecord = new (std::nothrow)
      S_POOL_CALLBACKS<T>{pfnGetData, pfnProcessData, pContext};
  if (pRecord == nullptr) return false;
  core.m_bUsed = true;
  core.m_pCallbackRecord.reset(pRecord);
  core.m_pCallbacks = pRecord;
  s_pCallbacks = pRecord;
  core.m_bRunning = true;
  s_bRunning = true;
  if (Create_Threads(m_min_threads)) {
    m_bInited = true;
    return true;
  }
  LogWrite("create the min threads: %d failure",
           static_cast<int>(m_min_threads));
  MarkStopped(core);
  End_All_Threads(0, false);
  return false;
}

template <class T>
bool CThreadPool<T>::Create_Threads(uint32_t lCount) {
  const std::shared_ptr<S_POOL_CORE>& pCore = m_vCores.back();
  for (uint32_t i = 0; i < lCount; ++i) {
    CPoolWorker* pWorker = new (std::nothrow) CPoolWorker(pCore);
    if (pWorker == nullptr) {
      LogWrite("new JThreadT fail");
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(pCore->m_mutexWorkers);
      pCore->m_vWorkers.push_back(pWorker);
    }
    CWorkerThread* pThread = pWorker;
    if (pWorker->StartThread(this, &CThreadPool<T>::Task_Thread, pThread) !=
        0) {
      LogWrite("StartThread Task_Thread fail");
      {
        std::lock_guard<std::mutex> lock(pCore->m_mutexWorkers);
        auto& v = pCore->m_vWorkers;
        v.erase(std::remove(v.begin(), v.end(), pWorker), v.end());
      }
      delete pWorker;
      return false;
    }
  }
  LogWrite("CThreadPool<T>::Create_Threads ok");
  return true;
}

// The body of every worker. It uses only its own thread object and the
// core that object co-owns, never the pool object itself.
template <class T>
void CThreadPool<T>::Task_Thread(void* pMyThread) {
  CWorkerThread* pThread = static_cast<CWorkerThread*>(pMyThread);
  CPoolWorker* pWorker = static_cast<CPoolWorker*>(pThread);
  const std::shared_ptr<S_POOL_CORE> pCore = pWorker->m_pCore;
  S_POOL_CORE& core = *pCore;
  CWorkerLeave leave(core, pWorker);

  LogWrite("pMyThread = %0x", LowBits(pMyThread));
  {
    JLockGuard guard(&core.m_lock_Leader);
    core.m_deque_pt_idle.push_back(pThread);
    core.m_deque_pt_all.push_back(pThread);
  }
  LogWrite("CThreadPool<T>::Task_Thread");

  for (;;) {
    if (!AcquireReadingRole(core, pThread)) {
      EndFollower(core, pThread);
      return;
    }
    MoveWorker(core, pThread, true);
    LogWrite("to GetData");
    T* pRecord = nullptr;
    S_POOL_CALLBACKS<T>* pCallbacks = nullptr;
    for (;;) {
      pCallbacks = core.m_pCallbacks;
      if (pCallbacks != nullptr)
        pRecord = pCallbacks->pfnGetData(pCallbacks->pContext);
      if (pRecord != nullptr) break;
      if (!core.m_bRunning) return;
      LogWrite("to GetData ,NoData");
      JSleep(20);
    }
    // Read after the stop (or by a worker told to end): not processed.
    if (!core.m_bRunning || JThreadEndRequested()) {
      delete pRecord;
      return;
    }
    if (!Elect_New_Leader(core)) {
      JLockGuard guard(&core.m_lock_pt_leader);
      core.m_pt_leader = nullptr;
    }
    pCallbacks->pfnProcessData(pRecord, pCallbacks->pContext);
    MoveWorker(core, pThread, false);
  }
}

// Step 3 and 4 of a worker's loop: takes the free reading role, or waits
// as a follower for it. False when the pool ends first.
template <class T>
bool CThreadPool<T>::AcquireReadingRole(S_POOL_CORE& core,
                                        CWorkerThread* pMyThread) {
  for (;;) {
    {
      JLockGuard guard(&core.m_lock_pt_leader);
      if (core.m_pt_leader == nullptr) {
        LogWrite("CThreadPool::Task_Thread() else");
        core.m_pt_leader = pMyThread;
        return true;
      }
    }
    JEvent* events[2] = {&core.m_event_NewLeader, &core.m_event_EndAll};
    const int lResult = JEvent::WaitMultiple(2, events, false, 0);
    if (lResult == JEVENT_WAIT_OBJECT_0 + 1) return false;
    if (lResult != JEVENT_WAIT_OBJECT_0) continue;
    LogWrite("CThreadPool::Task_Thread() JEVENT_WAIT_OBJECT_0,pMyThread = %0x",
             LowBits(pMyThread));
    JLockGuard guard(&core.m_lock_pt_leader);
    core.m_pt_leader = pMyThread;
    return true;
  }
}

template <class T>
void CThreadPool<T>::MoveWorker(S_POOL_CORE& core, CWorkerThread* pMyThread,
                                bool bToBusy) {
  JLockGuard guard(&core.m_lock_Leader);
  if (bToBusy) {
    Remove(core.m_deque_pt_idle, pMyThread);
    core.m_deque_pt_busy.push_back(pMyThread);
    LogWrite(
        "CThreadPool::Task_Thread() m_lock_Leader, m_deque_pt_idle.size = "
        "%d, pMyThread = %0x",
        static_cast<int>(core.m_deque_pt_idle.size()), LowBits(pMyThread));
  } else {
    Remove(core.m_deque_pt_busy, pMyThread);
    core.m_deque_pt_idle.push_back(pMyThread);
    LogWrite(
        "CThreadPool::Task_Thread() m_lock_Leader, m_deque_pt_idle.size = "
        "%d 222 pMyThread = %0x",
        static_cast<int>(core.m_deque_pt_idle.size()), LowBits(pMyThread));
  }
}

template <class T>
void CThreadPool<T>::EndFollower(S_POOL_CORE& core, CWorkerThread* pMyThread) {
  {
    JLockGuard guard(&core.m_lock_Leader);
    LogWrite("CThreadPool::Task_Thread() one ended ");
    Remove(core.m_deque_pt_idle, pMyThread);
  }
  JLockGuard guard(&core.m_lock_Leader);
  LogWrite("CThreadPool::Task_Thread() one exit");
  Remove(core.m_deque_pt_all, pMyThread);
  if (core.m_deque_pt_all.empty()) core.m_event_AllEnded.Set();
}

template <class T>
bool CThreadPool<T>::Elect_New_Leader(S_POOL_CORE& core) {
  size_t lIdle = 0;
  {
    JLockGuard guard(&core.m_lock_Leader);
    lIdle = core.m_deque_pt_idle.size();
  }
  if (lIdle == 0) {
    LogWrite("m_deque_pt_idle is empty !!!!!!!!!!!!!!!!!!!!");
    return false;
  }
  LogWrite("CThreadPool::Elect_New_Leader(),m_deque_pt_idle.size = %d",
           static_cast<int>(lIdle));
  core.m_event_NewLeader.Set();
  return true;
}

template <class T>
void CThreadPool<T>::End_All_Threads(uint32_t lTimeoutMs, bool bGraceful) {
  S_POOL_CORE& core = *m_vCores.back();
  if (bGraceful) {
    MarkStopped(core);
    core.m_event_EndAll.Set();
    JSleep(100);
    if (JEvent::Wait(&core.m_event_AllEnded, lTimeoutMs) == JEVENT_WAIT_OK)
      LogWrite("all task_thread ended nicely!");
    else
      LogWrite("end all task_thread timeout!");
    return;
  }
  JLockGuard guard(&core.m_lock_Leader);
  LogWrite("kill all thread now");
  for (CWorkerThread* pWorker : core.m_deque_pt_all)
    if (pWorker->IsRunning()) pWorker->StopThread(0);
}

template <class T>
bool CThreadPool<T>::WaitForWorkers(uint32_t lTimeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(lTimeoutMs);
  bool bAllReturned = true;
  for (const std::shared_ptr<S_POOL_CORE>& pCore : m_vCores) {
    std::vector<CPoolWorker*> vWorkers;
    {
      std::lock_guard<std::mutex> lock(pCore->m_mutexWorkers);
      vWorkers = pCore->m_vWorkers;
    }
    for (CPoolWorker* pWorker : vWorkers) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      const uint32_t lLeftMs =
          left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
      if (!pWorker->WaitForEnd(lLeftMs)) bAllReturned = false;
    }
    ReleaseWorkers(*pCore, false);
  }
  return bAllReturned;
}

// Releases the worker objects whose threads have left Task_Thread. With
// bPoolGone, the others are left to release themselves when they leave.
template <class T>
void CThreadPool<T>::ReleaseWorkers(S_POOL_CORE& core, bool bPoolGone) {
  std::vector<CPoolWorker*> vLeft;
  {
    std::lock_guard<std::mutex> lock(core.m_mutexWorkers);
    if (bPoolGone) core.m_bPoolGone = true;
    auto& v = core.m_vWorkers;
    for (CPoolWorker* pWorker : v)
      if (pWorker->m_bLeft) vLeft.push_back(pWorker);
    v.erase(std::remove_if(v.begin(), v.end(),
                           [](CPoolWorker* p) { return p->m_bLeft; }),
            v.end());
  }
  for (CPoolWorker* pWorker : vLeft) {
    {
      JLockGuard guard(&core.m_lock_Leader);
      Remove(core.m_deque_pt_all, pWorker);
      Remove(core.m_deque_pt_idle, pWorker);
      Remove(core.m_deque_pt_busy, pWorker);
    }
    // It has left Task_Thread; only its thread's last steps remain.
    pWorker->WaitForEnd(5000);
    delete pWorker;
  }
}

template <class T>
void CThreadPool<T>::MarkStopped(S_POOL_CORE& core) {
  core.m_bRunning = false;
  if (core.m_pCallbackRecord && s_pCallbacks == core.m_pCallbackRecord.get())
    s_bRunning = false;
}

template <class T>
void CThreadPool<T>::Remove(std::deque<CWorkerThread*>& queue,
                            CWorkerThread* pWho) {
  queue.erase(std::remove(queue.begin(), queue.end(), pWho), queue.end());
}
