// Per-thread record of the JLocks a JThread holds, so that the locks can
// be released when the thread leaves its body, however it leaves it.
#pragma once

#include <vector>

class JLock;

struct JHeldLocks {
  std::vector<JLock*> vLocks;  // one entry per successful Lock()
};

// The calling thread's record; null on threads that are not JThreads.
JHeldLocks*& CurrentHeldLocks();

// Releases every lock still recorded, innermost first.
void ReleaseHeldLocks(JHeldLocks* pHeld);
