// Leader/follower reader pool: one worker at a time reads through the
// get-data call and queues each record in read order; one worker at a time
// processes the queue, front to back. The reading leader processes the
// queue itself while a follower watches it; when processing stands still
// (a busy callback), the follower takes the reading role, so reading goes
// on. Records are processed in the order they were read, never two at once.
//
// CThreadPool<T> is a typed face over CThreadPoolCore (thread_pool.cpp,
// where the lock rules and the worker's steps are described).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "runtime/jevent.h"

template <class T>
struct S_POOL_CALLBACKS {
  T* (*pfnGetData)(void* pContext);
  void (*pfnProcessData)(T* pRecord, void* pContext);
  void* pContext;
};

// The record-type-free calls the core makes; pCaller is the typed
// S_POOL_CALLBACKS record.
struct S_POOL_CORE_CALLS {
  void* (*pfnGetData)(void* pCaller);
  void (*pfnProcessData)(void* pRecord, void* pCaller);
  void (*pfnDeleteRecord)(void* pRecord);
  std::shared_ptr<void> pCaller;  // co-owned by workers still out
};

// Records read but not yet processed, at most. At the bound the reader
// waits (and so stops reading) until the processor has taken one.
constexpr uint32_t POOL_MAX_QUEUED_RECORDS = 1024;

class CThreadPoolCore {
 public:
  explicit CThreadPoolCore(uint32_t lMinThreads);
  ~CThreadPoolCore();
  CThreadPoolCore(const CThreadPoolCore&) = delete;
  CThreadPoolCore& operator=(const CThreadPoolCore&) = delete;

  bool Init(S_POOL_CORE_CALLS calls);
  void End_All_Threads(uint32_t lTimeoutMs, bool bGraceful);
  bool WaitForWorkers(uint32_t lTimeoutMs);
  // The source may have data again: a leader waiting after an empty
  // get-data call reads again.
  void DataSourceReady();
  static uint32_t LiveWorkerObjects();

  struct S_POOL_CORE;

 private:
  uint32_t m_min_threads;
  bool m_bInited;
  // One core per Init attempt; back() is the current one. A core whose Init
  // failed keeps its ended (or still blocked) workers apart from a later
  // attempt.
  std::vector<std::shared_ptr<S_POOL_CORE>> m_vCores;
};

template <class T>
class CThreadPool {
 public:
  explicit CThreadPool(uint32_t lMinThreads) : m_core(lMinThreads) {}
  ~CThreadPool() { Forget(); }
  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;

  bool Init(T* (*pfnGetData)(void*), void (*pfnProcessData)(T*, void*),
            void* pContext) {
    if (m_bInited || pfnGetData == nullptr || pfnProcessData == nullptr)
      return false;
    std::shared_ptr<S_POOL_CALLBACKS<T>> pRecord(
        new (std::nothrow)
            S_POOL_CALLBACKS<T>{pfnGetData, pfnProcessData, pContext});
    if (!pRecord) return false;
    Forget();
    m_pMine = pRecord;
    s_pCallbacks = pRecord.get();
    s_bRunning = true;
    if (m_core.Init({&GetThunk, &ProcessThunk, &DeleteThunk, pRecord})) {
      m_bInited = true;
      return true;
    }
    s_bRunning = false;
    return false;
  }
  void End_All_Threads(uint32_t lTimeoutMs, bool bGraceful) {
    if (m_pMine && s_pCallbacks == m_pMine.get()) s_bRunning = false;
    m_core.End_All_Threads(lTimeoutMs, bGraceful);
  }
  // Waits up to lTimeoutMs for every worker thread of this pool to have
  // returned. True when all have.
  bool WaitForWorkers(uint32_t lTimeoutMs) {
    return m_core.WaitForWorkers(lTimeoutMs);
  }
  void DataSourceReady() { m_core.DataSourceReady(); }
  // Worker thread objects not yet released (all pools of the process).
  static uint32_t LiveWorkerObjects() {
    return CThreadPoolCore::LiveWorkerObjects();
  }

  // The callbacks and the running flag of the pool initialised last.
  inline static std::atomic<S_POOL_CALLBACKS<T>*> s_pCallbacks{nullptr};
  inline static std::atomic<bool> s_bRunning{false};

 private:
  static void* GetThunk(void* pCaller) {
    auto* p = static_cast<S_POOL_CALLBACKS<T>*>(pCaller);
    return p->pfnGetData(p->pContext);
  }
  static void ProcessThunk(void* pRecord, void* pCaller) {
    auto* p = static_cast<S_POOL_CALLBACKS<T>*>(pCaller);
    p->pfnProcessData(static_cast<T*>(pRecord), p->pContext);
  }
  static void DeleteThunk(void* pRecord) { delete static_cast<T*>(pRecord); }

  // The class-wide record stops naming this pool.
  void Forget() {
    S_POOL_CALLBACKS<T>* pMine = m_pMine.get();
    if (pMine == nullptr) return;
    if (s_pCallbacks.compare_exchange_strong(pMine, nullptr))
      s_bRunning = false;
  }

  CThreadPoolCore m_core;
  std::shared_ptr<S_POOL_CALLBACKS<T>> m_pMine;
  bool m_bInited = false;
};
