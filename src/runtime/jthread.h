// Thread objects with a start handshake and a cooperative forced end.
#pragma once

#include <cstdint>

#include "runtime/jlock.h"

// Sleeps in the kit's interruptible way: a thread that has been told to end
// (Kill, StopThread past its limit) leaves at this point.
void JSleep(uint32_t lMilliseconds);

// True when the calling thread is a JThread that has been told to end.
bool JThreadEndRequested();

class JThread {
 public:
  JThread();
  virtual ~JThread();
  JThread(const JThread&) = delete;
  JThread& operator=(const JThread&) = delete;

  int Start();       // 0, -1, -2, -5
  bool IsRunning();
  int Kill();        // 0, -4
  void SignalStarted();

 protected:
  virtual void Run() = 0;

 private:
  // Implementation-defined (std::thread based).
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
