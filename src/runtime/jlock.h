// Re-entrant lock and its scope guard.
#pragma once

#include <cstdint>

// Results of Init, Lock and Unlock.
enum : int {
  JLOCK_OK = 0,
  JLOCK_ALREADY_CREATED = -1,  // Init: the mutex existed already
  // Lock / Unlock: no mutex; Unlock also: the calling thread does not hold
  // the lock.
  JLOCK_NOT_USABLE = -2,
  JLOCK_CREATE_FAILED = -3,  // Init: no memory for the mutex
};

class JLock {
 public:
  JLock();
  ~JLock();
  JLock(const JLock&) = delete;
  JLock& operator=(const JLock&) = delete;

  int Init();    // JLOCK_OK, JLOCK_ALREADY_CREATED, JLOCK_CREATE_FAILED
  int Lock();    // JLOCK_OK, or JLOCK_NOT_USABLE without a mutex
  int Unlock();  // JLOCK_OK, or JLOCK_NOT_USABLE (no mutex, not held here)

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
