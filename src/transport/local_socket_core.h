// What both CLocalSocket backends share (private to src/transport): the
// bookkeeping of the handle's users and its closing, and the hooks through
// which local_socket.cpp drives a backend.
//
// Teardown and replacement of the handle:
// - The handle is only changed under m_lock. A read or write takes a user
//   slot under the lock (TakeUserLocked) and keeps it for as long as the
//   system may touch the handle, its buffer or its OVERLAPPED. While any
//   user slot is held the handle does not change, so a backend's SendOne /
//   ReceiveOne use it outside the lock.
// - CloseLocked marks the connection closing (no new user may start), has
//   the backend end every system call on the handle (InterruptAllLocked),
//   waits until no user is left and only then has it closed. So a handle is
//   never closed, and therefore never reused, under a running read or write.
// - ConnectServer (one at a time, m_connectLock) closes the old handle as
//   above before it installs a new one. Each installed handle gets a new
//   generation number; a read or write that fails late acts (marks lost,
//   closes) only when its generation is still the current one, so it never
//   hits the handle that replaced its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "transport/open_retry.h"

// Largest message read.
constexpr int32_t LOCAL_SOCKET_READ_BUFFER_SIZE = 10240;

// The outcome of one send or receive: a count of bytes, or -1 and the
// platform's error code.
struct SLocalIo {
  int32_t lCount = -1;
  int32_t lError = 0;
  // A received message longer than the buffer (lCount -1): the bytes of it
  // this receive took (Linux: its whole length, the rest is discarded), and
  // whether more of it is still to be read (Windows: the next receive reads
  // on in the same message).
  int32_t lOversize = 0;
  bool bOversizeGoesOn = false;
  // Backend's own: the system call was started (and must be finished).
  bool bStarted = false;
};

class CLocalSocketCore {
 public:
  virtual ~CLocalSocketCore() = default;

  // Under m_lock. A user slot on the installed handle; false when there is
  // none or it is closing.
  bool TakeUserLocked();
  void ReleaseUserLocked();
  // Under `lock` (on m_lock): marks the connection closing, ends every
  // system call on it, waits for them to leave and closes the handle.
  void CloseLocked(std::unique_lock<std::mutex>& lock,
                   std::atomic<bool>& bConnected, std::atomic<bool>& bDraining);

  std::mutex m_lock;
  std::condition_variable m_cvIdle;
  std::mutex m_connectLock;
  int32_t m_lUsers = 0;
  // Counts installed handles, so that a late failure on one handle never
  // closes or marks lost the one that replaced it.
  uint64_t m_lGeneration = 0;
  bool m_bClosing = false;

  // --- Opening (ConnectServer, under m_connectLock). ---
  // Where to connect; false (logged) when the name cannot be used.
  virtual bool SetTarget(const char* szPipeName) = 0;
  virtual OpenAttempt OpenOnce() = 0;
  // Waits for the busy server; false: give up. pbAbort ends it early.
  virtual bool WaitBusy(const std::atomic<bool>* pbAbort) = 0;
  // The opened handle's server is trusted; false (logged): refused.
  virtual bool CheckPeer() = 0;
  virtual void DiscardOpened() = 0;
  // Under m_lock: the opened handle becomes the installed one. False
  // (logged): installed but not usable (a later close closes it).
  virtual bool InstallOpenedLocked() = 0;

  // --- The installed handle, under m_lock. ---
  virtual bool HasHandleLocked() const = 0;
  // Ends every pending system call on the handle (closing).
  virtual void InterruptAllLocked() = 0;
  virtual void CloseHandleLocked() = 0;
  // Ends a pending read, if any; the handle stays open.
  virtual void WakeReaderLocked() = 0;

  // --- One message, with a user slot held. ---
  // Under m_lock, right after the slot was taken (a backend may start the
  // operation here, so that a close sees it pending).
  virtual void BeginSendLocked(const char* pData, int32_t lLength,
                               SLocalIo* pIo) = 0;
  // Outside the lock: the whole message, or -1 and the error.
  virtual void SendOne(const char* pData, int32_t lLength, SLocalIo* pIo) = 0;
  virtual void EndSendLocked() = 0;
  // bDraining: only what is already queued is read, nothing waited for.
  virtual void BeginReceiveLocked(char* pBuffer, bool bDraining,
                                  SLocalIo* pIo) = 0;
  // Outside the lock: one message of 1..LOCAL_SOCKET_READ_BUFFER_SIZE bytes
  // into pBuffer, or -1 and the error (with lOversize set for a longer
  // message: the connection stays).
  virtual void ReceiveOne(char* pBuffer, const std::atomic<bool>& bDraining,
                          SLocalIo* pIo) = 0;
  virtual void EndReceiveLocked() = 0;

  // --- The platform's error codes for the shared log lines. ---
  virtual int32_t InvalidArgumentError() const = 0;
  // The error reported when there is no handle to write on.
  virtual int32_t NoHandleError() const = 0;
  // The error of a read that was never started (cancelled).
  virtual int32_t CancelledError() const = 0;
};

// The backend of this platform (local_socket_posix.cpp / _win32.cpp).
std::unique_ptr<CLocalSocketCore> MakeLocalSocketCore();

// "ConnectServer failed, Could not open pipe": every failed open says it.
void LogConnectFailed();
