// Leader/follower reader pool.
#pragma once

#include <cstdint>

template <class T>
struct S_POOL_CALLBACKS {
  T* (*pfnGetData)(void* pContext);
  void (*pfnProcessData)(T* pRecord, void* pContext);
  void* pContext;
};

template <class T>
class CThreadPool {
 public:
  explicit CThreadPool(uint32_t lMinThreads);
  ~CThreadPool();

  bool Init(T* (*pfnGetData)(void*), void (*pfnProcessData)(T*, void*),
            void* pContext);
  void End_All_Threads(uint32_t lTimeoutMs, bool bGraceful);

  // Waits up to lTimeoutMs for every worker thread of this pool to have
  // returned. True when all have.
  bool WaitForWorkers(uint32_t lTimeoutMs);
};
