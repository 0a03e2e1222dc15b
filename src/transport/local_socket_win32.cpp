// CLocalSocket on Windows: the client end of the message-mode named pipe
// "\\.\pipe\<name>", opened for overlapped I/O.
//
// Teardown and replacement of the handle:
// - m_hPipe is only read or changed under m_lock. A read or write takes the
//   handle under the lock and counts itself in m_lUsers until its overlapped
//   operation has completed (the kernel no longer touches its OVERLAPPED or
//   buffer).
// - ClosePipe marks the connection closing (no new user may start), cancels
//   the pending read and write with CancelIoEx, waits until m_lUsers is 0 and
//   only then calls CloseHandle. So no read or write ever runs on a closed or
//   reused handle, and GetData's stack buffer is never written after it
//   returns.
// - CancelRead cancels only the pending read (and clears m_bConnected); the
//   handle stays open for a farewell. The read is started under m_lock, so a
//   CancelRead either finds it pending or finds m_bConnected false first.
// - A reader woken without its read having completed (the read event is also
//   signalled by a failed write) cancels the read and waits for its
//   completion before it returns.
// - ConnectServer (one at a time, m_connectLock) closes the old handle as
//   above before it installs a new one. Each installed handle gets a new
//   generation number; a read or write that fails late acts (marks lost,
//   closes) only when its generation is still the current one, so it never
//   hits the handle that replaced its own.
//
// Checking the server: after the open, the owner of the pipe object
// (GetSecurityInfo, OWNER_SECURITY_INFORMATION) must be this process's user,
// LocalSystem or the Administrators group, otherwise the open is refused.
// When the owner cannot be queried the open is refused as well. A pipe
// object that has no owner at all is accepted (and logged): Windows always
// gives a pipe its creator's owner, so that only happens where objects
// carry no security descriptor (Wine, for objects created without explicit
// security attributes), and there the check has nothing to compare with.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log_file.h"
#include "log/log_text.h"
#include "transport/local_socket.h"
#include "transport/open_retry.h"

namespace {

constexpr DWORD kBusyWaitMs = 2000;
constexpr DWORD kAbortPollMs = 50;
constexpr DWORD kReadBufferSize = 10240;
constexpr DWORD kWriteTimeoutMs = 5000;
constexpr const char* kPipePrefix = "\\\\.\\pipe\\";

// Waits until the overlapped operation has completed (after a cancel).
void WaitCompleted(OVERLAPPED* pOv) {
  while (!HasOverlappedIoCompleted(pOv)) {
    WaitForSingleObject(pOv->hEvent, 10);
  }
}

}  // namespace

const char* GetRuntimeDir() { return ""; }

struct CLocalSocket::Impl {
  std::mutex m_lock;
  std::condition_variable m_cvIdle;
  std::mutex m_connectLock;
  HANDLE m_hPipe = INVALID_HANDLE_VALUE;
  OVERLAPPED m_ovWrite;
  OVERLAPPED m_ovRead;
  HANDLE m_hWriteEvent = nullptr;
  HANDLE m_hReadEvent = nullptr;
  int m_lUsers = 0;
  // Counts installed handles, so that a late failure on one handle never
  // closes or marks lost the one that replaced it.
  uint64_t m_lGeneration = 0;
  bool m_bClosing = false;
  bool m_bReadPending = false;
  bool m_bWritePending = false;

  void ReleaseLocked() {
    --m_lUsers;
    if (m_lUsers == 0) m_cvIdle.notify_all();
  }

  // Marks the handle closing, cancels its pending read and write, waits for
  // them to complete and closes it. Called with `lock` held.
  void CloseLocked(std::unique_lock<std::mutex>& lock,
                   std::atomic<bool>& bConnected,
                   std::atomic<bool>& bDraining) {
    bConnected = false;
    bDraining = false;
    if (m_bClosing) {
      // Another thread is closing this handle: wait until it is gone.
      m_cvIdle.wait(lock, [&] { return !m_bClosing; });
      return;
    }
    if (m_hPipe == INVALID_HANDLE_VALUE) return;
    m_bClosing = true;
    if (m_bReadPending) CancelIoEx(m_hPipe, &m_ovRead);
    if (m_bWritePending) CancelIoEx(m_hPipe, &m_ovWrite);
    m_cvIdle.wait(lock, [&] { return m_lUsers == 0; });
    CloseHandle(m_hPipe);
    m_hPipe = INVALID_HANDLE_VALUE;
    m_bClosing = false;
    m_cvIdle.notify_all();
  }
};

CLocalSocket::CLocalSocket() : m_pImpl(new Impl) {
  Impl& impl = *m_pImpl;
  impl.m_hWriteEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  impl.m_hReadEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  memset(&impl.m_ovWrite, 0, sizeof(impl.m_ovWrite));
  memset(&impl.m_ovRead, 0, sizeof(impl.m_ovRead));
  impl.m_ovWrite.hEvent = impl.m_hWriteEvent;
  impl.m_ovRead.hEvent = impl.m_hReadEvent;
}

CLocalSocket::~CLocalSocket() {
  ClosePipe();
  if (m_pImpl->m_hWriteEvent != nullptr) CloseHandle(m_pImpl->m_hWriteEvent);
  if (m_pImpl->m_hReadEvent != nullptr) CloseHandle(m_pImpl->m_hReadEvent);
}

void CLocalSocket::ClosePipe() {
  {
    std::unique_lock<std::mutex> lock(m_pImpl->m_lock);
    m_pImpl->CloseLocked(lock, m_bConnected, m_bDraining);
  }
  NotifyLost();
}

void CLocalSocket::CancelRead() {
  Impl& impl = *m_pImpl;
  {
    std::lock_guard<std::mutex> guard(impl.m_lock);
    m_bConnected = false;
    m_bDraining = false;
    if (impl.m_bReadPending) CancelIoEx(impl.m_hPipe, &impl.m_ovRead);
  }
  NotifyLost();
}

namespace {

std::vector<BYTE> CurrentUserSid() {
  std::vector<BYTE> sid;
  HANDLE hToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return sid;
  DWORD size = 0;
  GetTokenInformation(hToken, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  if (size > 0 &&
      GetTokenInformation(hToken, TokenUser, info.data(), size, &size)) {
    PSID pSid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    DWORD len = GetLengthSid(pSid);
    sid.assign(static_cast<BYTE*>(pSid), static_cast<BYTE*>(pSid) + len);
  }
  CloseHandle(hToken);
  return sid;
}

bool IsWellKnown(PSID pOwner, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(buffer);
  if (!CreateWellKnownSid(type, nullptr, buffer, &size)) return false;
  return EqualSid(pOwner, buffer) != FALSE;
}

std::string SidText(PSID pSid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(pSid, &text)) return "?";
  std::string result = text;
  LocalFree(text);
  return result;
}

bool IsTrustedOwner(PSID pOwner) {
  std::vector<BYTE> user = CurrentUserSid();
  if (!user.empty() && EqualSid(pOwner, user.data())) return true;
  return IsWellKnown(pOwner, WinLocalSystemSid) ||
         IsWellKnown(pOwner, WinBuiltinAdministratorsSid);
}

bool CheckPeer(HANDLE hPipe) {
  PSID pOwner = nullptr;
  PSECURITY_DESCRIPTOR pSd = nullptr;
  DWORD err =
      GetSecurityInfo(hPipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                      &pOwner, nullptr, nullptr, nullptr, &pSd);
  if (err != ERROR_SUCCESS) {
    LogWrite("ConnectServer failed, Could not open pipe");
    LogWrite("ConnectServer refused server: pipe owner unknown, err = %d",
             static_cast<int>(err));
    return false;
  }
  if (pOwner == nullptr) {
    LogWrite("ConnectServer server pipe has no owner, not checked");
    if (pSd != nullptr) LocalFree(pSd);
    return true;
  }
  bool trusted = IsTrustedOwner(pOwner);
  if (!trusted) {
    LogWrite("ConnectServer failed, Could not open pipe");
    LogWrite(
        "ConnectServer refused server: owner %s is neither ours, "
        "LocalSystem nor Administrators",
        SidText(pOwner).c_str());
  }
  LocalFree(pSd);
  return trusted;
}

// Waits for a free instance: one WaitNamedPipeA of kBusyWaitMs, or, when an
// abort flag is given, slices of it so that the flag is seen promptly.
bool WaitBusy(const char* szPath, const std::atomic<bool>* pbAbort) {
  if (pbAbort == nullptr) return WaitNamedPipeA(szPath, kBusyWaitMs) != FALSE;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyWaitMs);
  for (;;) {
    if (pbAbort->load()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    DWORD slice = static_cast<DWORD>(left) < kAbortPollMs
                      ? static_cast<DWORD>(left)
                      : kAbortPollMs;
    if (WaitNamedPipeA(szPath, slice)) return !pbAbort->load();
    // Only a time-out of the slice means "still busy"; a vanished pipe or any
    // other error ends the wait.
    if (GetLastError() != ERROR_SEM_TIMEOUT) return false;
  }
}

HANDLE OpenPipe(const char* szPath) {
  return CreateFileA(
      szPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
      nullptr);
}

}  // namespace

bool CLocalSocket::ConnectServer(const char* szPipeName,
                                 const std::atomic<bool>* pbAbort) {
  Impl& impl = *m_pImpl;
  std::lock_guard<std::mutex> connectGuard(impl.m_connectLock);
  std::string path =
      std::string(kPipePrefix) + (szPipeName != nullptr ? szPipeName : "");
  ClosePipe();

  HANDLE hPipe = INVALID_HANDLE_VALUE;
  auto tryOpen = [&] {
    hPipe = OpenPipe(path.c_str());
    if (hPipe != INVALID_HANDLE_VALUE) return OpenAttempt::kOpened;
    return GetLastError() == ERROR_PIPE_BUSY ? OpenAttempt::kBusy
                                             : OpenAttempt::kFailed;
  };
  if (!OpenWithBusyRetry(tryOpen,
                         [&] { return WaitBusy(path.c_str(), pbAbort); })) {
    LogWrite("ConnectServer failed, Could not open pipe");
    return false;
  }
  if (!CheckPeer(hPipe)) {
    CloseHandle(hPipe);
    return false;
  }
  std::lock_guard<std::mutex> guard(impl.m_lock);
  impl.m_hPipe = hPipe;
  ++impl.m_lGeneration;
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(hPipe, &mode, nullptr, nullptr)) {
    // The handle stays open; the next ConnectServer or the destructor closes
    // it.
    LogWrite("ConnectServer failed, SetNamedPipeHandleState failed");
    return false;
  }
  m_bConnected = true;
  return true;
}

namespace {

// Waits for a started write, bounded. Returns the count written or -1 with
// *pErr set; a write that does not complete in time is cancelled and waited
// for, so its OVERLAPPED and the caller's buffer are free when this returns.
int32_t FinishPendingWrite(HANDLE hPipe, OVERLAPPED* pOv, DWORD* pErr) {
  bool timedOut = false;
  if (WaitForSingleObject(pOv->hEvent, kWriteTimeoutMs) != WAIT_OBJECT_0) {
    timedOut = true;
    CancelIoEx(hPipe, pOv);
  }
  WaitCompleted(pOv);
  DWORD written = 0;
  if (GetOverlappedResult(hPipe, pOv, &written, FALSE)) {
    return static_cast<int32_t>(written);
  }
  *pErr = GetLastError();
  if (timedOut && *pErr == ERROR_OPERATION_ABORTED) *pErr = WAIT_TIMEOUT;
  return -1;
}

}  // namespace

int32_t CLocalSocket::SendData(const char* pData, int32_t lLength) {
  Impl& impl = *m_pImpl;
  if (pData == nullptr || lLength < 1) {
    LogWrite("SendData failed, data = %s, len = %d, err = %d",
             LogDataText(pData, lLength).c_str(), lLength,
             static_cast<int>(ERROR_INVALID_PARAMETER));
    return -1;
  }
  HANDLE hPipe = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  int32_t written = -1;
  bool pending = false;
  uint64_t generation = 0;
  {
    // Started under the lock so that ClosePipe either sees it pending (and
    // cancels it) or closes the handle before it is taken.
    std::lock_guard<std::mutex> guard(impl.m_lock);
    if (impl.m_hPipe != INVALID_HANDLE_VALUE && !impl.m_bClosing) {
      hPipe = impl.m_hPipe;
      generation = impl.m_lGeneration;
      ++impl.m_lUsers;
      if (WriteFile(hPipe, pData, static_cast<DWORD>(lLength), nullptr,
                    &impl.m_ovWrite)) {
        DWORD count = 0;
        GetOverlappedResult(hPipe, &impl.m_ovWrite, &count, FALSE);
        written = static_cast<int32_t>(count);
      } else if ((err = GetLastError()) == ERROR_IO_PENDING) {
        pending = true;
        impl.m_bWritePending = true;
      }
    } else {
      err = GetLastError();
      m_bConnected = false;
    }
  }
  if (hPipe == INVALID_HANDLE_VALUE) {
    LogWrite(
        "SendData failed, data = %s, len = %d, "
        "err = %d(m_hPipe == INVALID_HANDLE_VALUE)",
        LogDataText(pData, lLength).c_str(), lLength, static_cast<int>(err));
    return -1;
  }
  // Started, not failed: wait for it (bounded) instead of dropping it.
  if (pending) written = FinishPendingWrite(hPipe, &impl.m_ovWrite, &err);
  {
    std::lock_guard<std::mutex> guard(impl.m_lock);
    impl.m_bWritePending = false;
    impl.ReleaseLocked();
  }
  if (written >= 0) {
    LogWrite("SendData data = %s, len = %d, sended = %d",
             LogDataText(pData, lLength).c_str(), lLength,
             static_cast<int>(written));
    return written;
  }
  LogWrite("SendData failed, data = %s, len = %d, err = %d",
           LogDataText(pData, lLength).c_str(), lLength, static_cast<int>(err));
  // Only the handle written on. The pending read is cancelled (a read that
  // is still pending found nothing queued); the reader then reads what the
  // server had already sent without waiting, and closes the handle.
  {
    std::unique_lock<std::mutex> lock(impl.m_lock);
    if (impl.m_lGeneration != generation) return -1;
    if (m_bConnected.exchange(false)) {
      m_bDraining = true;
      if (impl.m_bReadPending) CancelIoEx(impl.m_hPipe, &impl.m_ovRead);
      return -1;
    }
    // Already given up by the reader: close it now.
    if (!m_bDraining) impl.CloseLocked(lock, m_bConnected, m_bDraining);
  }
  NotifyLost();
  return -1;
}

S_READ_DATA* CLocalSocket::GetData() {
  Impl& impl = *m_pImpl;
  LogWrite("CLocalSocket GetData enter \n");
  if (!m_bConnected && !m_bDraining) {
    LogWrite("has disconnected from server \n");
    return nullptr;
  }
  char buffer[kReadBufferSize];
  memset(buffer, 0, sizeof(buffer));
  DWORD count = 0;
  DWORD err = ERROR_OPERATION_ABORTED;
  bool ok = false;
  HANDLE hPipe = INVALID_HANDLE_VALUE;
  bool started = false;
  uint64_t generation = 0;
  {
    // Started under the lock so that CancelRead / ClosePipe either see it
    // pending or come before it (and then m_bConnected is false here).
    std::lock_guard<std::mutex> guard(impl.m_lock);
    generation = impl.m_lGeneration;
    if (impl.m_hPipe != INVALID_HANDLE_VALUE && !impl.m_bClosing &&
        (m_bConnected || m_bDraining)) {
      hPipe = impl.m_hPipe;
      ++impl.m_lUsers;
      if (ReadFile(hPipe, buffer, kReadBufferSize, nullptr, &impl.m_ovRead) ||
          GetLastError() == ERROR_IO_PENDING) {
        impl.m_bReadPending = true;
        started = true;
        // Draining: a read that has to wait finds nothing queued.
        if (m_bDraining) CancelIoEx(hPipe, &impl.m_ovRead);
      } else {
        err = GetLastError();
      }
    }
  }
  if (started) {
    WaitForSingleObject(impl.m_hReadEvent, INFINITE);
    ok = GetOverlappedResult(hPipe, &impl.m_ovRead, &count, FALSE) != FALSE;
    if (!ok) err = GetLastError();
    if (err == ERROR_IO_INCOMPLETE) {
      // Woken while the read still runs (nothing should signal the event
      // but the read itself): end it before the buffer goes away. A message
      // that completed meanwhile is kept.
      CancelIoEx(hPipe, &impl.m_ovRead);
      WaitCompleted(&impl.m_ovRead);
      ok = GetOverlappedResult(hPipe, &impl.m_ovRead, &count, FALSE) != FALSE;
      if (!ok) err = ERROR_IO_INCOMPLETE;
    }
  }
  bool bGaveUp = false;
  {
    std::unique_lock<std::mutex> lock(impl.m_lock);
    if (hPipe != INVALID_HANDLE_VALUE) {
      impl.m_bReadPending = false;
      impl.ReleaseLocked();
    }
    // A failed read marks only its own handle lost, not one that a
    // ConnectServer installed meanwhile. The end of a drain closes it.
    if (!(ok && count > 0) && impl.m_lGeneration == generation) {
      m_bConnected = false;
      if (m_bDraining) impl.CloseLocked(lock, m_bConnected, m_bDraining);
      bGaveUp = true;
    }
  }
  if (bGaveUp) NotifyLost();
  if (ok && count > 0) {
    S_READ_DATA* pRead =
        S_READ_DATA::CopyOf(buffer, static_cast<int32_t>(count));
    LogWrite("GetData,data: %s, len = %d ",
             LogDataText(buffer, static_cast<int32_t>(count)).c_str(),
             static_cast<int>(count));
    return pRead;
  }
  if (ok) err = ERROR_NO_DATA;  // an empty message
  LogWrite("GetData failed! err = (%d) \n", static_cast<int>(err));
  return nullptr;
}
