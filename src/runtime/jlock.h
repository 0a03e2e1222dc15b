// Re-entrant lock and its scope guard.
#pragma once

#include <cstdint>

class JLock {
 public:
  JLock();
  ~JLock();
  JLock(const JLock&) = delete;
  JLock& operator=(const JLock&) = delete;

  int Init();    // 0 created now, -1 had one, -3 failed
  int Lock();    // 0, or -2 without a mutex
  int Unlock();  // 0, or -2 without a mutex

  bool m_bCreated;

 private:
  struct Impl;
  Impl* m_hMutex;
};

class JLockGuard {
 public:
  explicit JLockGuard(JLock* pLock);
  ~JLockGuard();
  JLockGuard(const JLockGuard&) = delete;
  JLockGuard& operator=(const JLockGuard&) = delete;

 private:
  JLock* m_pLock;
  bool m_bLocked;
};
