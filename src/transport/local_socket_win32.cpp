// CLocalSocket's backend on Windows: the client end of the message-mode
// named pipe "\\.\pipe\<name>", opened for overlapped I/O.
//
// A read and a write are started under the core's lock, so that a close or
// CancelRead either finds them pending (and cancels them with CancelIoEx) or
// comes first. Each keeps its user slot until its overlapped operation has
// completed, so the kernel no longer touches its OVERLAPPED or buffer (and
// GetData's stack buffer is never written after it returns). A reader woken
// without its read having completed cancels it and waits for it.
//
// Checking the server: after the open, the owner of the pipe object
// (GetSecurityInfo, OWNER_SECURITY_INFORMATION) must be this process's user,
// LocalSystem or the Administrators group, otherwise the open is refused.
// When the owner cannot be queried the open is refused as well. A pipe
// object that has no owner at all is accepted (and logged): Windows always
// gives a pipe its creator's owner, so that only happens where objects
// carry no security descriptor (Wine, for objects created without explicit
// security attributes), and there the check has nothing to compare with.
//
// Log texts: log readers match every fixed text this file writes to the
// log exactly, odd as some look; keep each as it is.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "log/clock.h"
#include "log/log_file.h"
#include "log/log_text.h"
#include "transport/local_socket.h"
#include "transport/local_socket_core.h"

namespace {

constexpr DWORD kBusyWaitMs = 2000;
constexpr DWORD kAbortPollMs = 50;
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
    LogConnectFailed();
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
    LogConnectFailed();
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
  const int64_t llDeadline = MonotonicMs() + kBusyWaitMs;
  for (;;) {
    if (pbAbort->load()) return false;
    const int64_t left = llDeadline - MonotonicMs();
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

// Waits for a started write, bounded. Returns the count written or -1 with
// *pErr set; a write that does not complete in time is cancelled and waited
// for, so its OVERLAPPED and the caller's buffer are free when this returns.
int32_t FinishPendingWrite(HANDLE hPipe, OVERLAPPED* pOv, DWORD* pErr) {
  bool timedOut = false;
  if (!HasOverlappedIoCompleted(pOv)) {
    LogFlush();  // about to wait
    if (WaitForSingleObject(pOv->hEvent, kWriteTimeoutMs) != WAIT_OBJECT_0) {
      timedOut = true;
      CancelIoEx(hPipe, pOv);
    }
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

class CPipeSocket : public CLocalSocketCore {
 public:
  CPipeSocket() {
    m_ovWrite.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_ovRead.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  ~CPipeSocket() override {
    if (m_hPipe != INVALID_HANDLE_VALUE) CloseHandle(m_hPipe);
    if (m_ovWrite.hEvent != nullptr) CloseHandle(m_ovWrite.hEvent);
    if (m_ovRead.hEvent != nullptr) CloseHandle(m_ovRead.hEvent);
  }

  bool SetTarget(const char* szPipeName) override {
    m_path =
        std::string(kPipePrefix) + (szPipeName != nullptr ? szPipeName : "");
    return true;
  }
  OpenAttempt OpenOnce() override {
    m_hOpened = OpenPipe(m_path.c_str());
    if (m_hOpened != INVALID_HANDLE_VALUE) return OpenAttempt::kOpened;
    return GetLastError() == ERROR_PIPE_BUSY ? OpenAttempt::kBusy
                                             : OpenAttempt::kFailed;
  }
  bool WaitBusy(const std::atomic<bool>* pbAbort) override {
    return ::WaitBusy(m_path.c_str(), pbAbort);
  }
  bool CheckPeer() override { return ::CheckPeer(m_hOpened); }
  void DiscardOpened() override {
    CloseHandle(m_hOpened);
    m_hOpened = INVALID_HANDLE_VALUE;
  }
  bool InstallOpenedLocked() override {
    m_hPipe = m_hOpened;
    m_hOpened = INVALID_HANDLE_VALUE;
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(m_hPipe, &mode, nullptr, nullptr)) {
      // The handle stays open; the next ConnectServer or the destructor
      // closes it.
      LogWrite("ConnectServer failed, SetNamedPipeHandleState failed");
      return false;
    }
    return true;
  }

  bool HasHandleLocked() const override {
    return m_hPipe != INVALID_HANDLE_VALUE;
  }
  void InterruptAllLocked() override {
    WakeReaderLocked();
    if (m_bWritePending) CancelIoEx(m_hPipe, &m_ovWrite);
  }
  void CloseHandleLocked() override {
    CloseHandle(m_hPipe);
    m_hPipe = INVALID_HANDLE_VALUE;
  }
  // A read that is still pending found nothing queued.
  void WakeReaderLocked() override {
    if (m_bReadPending) CancelIoEx(m_hPipe, &m_ovRead);
  }

  // Started under the lock so that a close either sees it pending (and
  // cancels it) or closes the handle before it is taken.
  void BeginSendLocked(const char* pData, int32_t lLength,
                       SLocalIo* pIo) override {
    if (WriteFile(m_hPipe, pData, static_cast<DWORD>(lLength), nullptr,
                  &m_ovWrite)) {
      DWORD count = 0;
      GetOverlappedResult(m_hPipe, &m_ovWrite, &count, FALSE);
      pIo->lCount = static_cast<int32_t>(count);
      return;
    }
    DWORD err = GetLastError();
    pIo->lError = static_cast<int32_t>(err);
    if (err == ERROR_IO_PENDING) {
      pIo->bStarted = true;
      m_bWritePending = true;
    }
  }
  // Started, not failed: waited for (bounded) instead of dropped.
  void SendOne(const char*, int32_t, SLocalIo* pIo) override {
    if (!pIo->bStarted) return;
    DWORD err = 0;
    pIo->lCount = FinishPendingWrite(m_hPipe, &m_ovWrite, &err);
    if (pIo->lCount < 0) pIo->lError = static_cast<int32_t>(err);
  }
  void EndSendLocked() override { m_bWritePending = false; }

  void BeginReceiveLocked(char* pBuffer, bool bDraining,
                          SLocalIo* pIo) override {
    // ERROR_MORE_DATA: a longer message was there at once; the read has
    // completed with the first part of it (ReceiveOne reports it).
    if (ReadFile(m_hPipe, pBuffer, LOCAL_SOCKET_READ_BUFFER_SIZE, nullptr,
                 &m_ovRead) ||
        GetLastError() == ERROR_IO_PENDING ||
        GetLastError() == ERROR_MORE_DATA) {
      m_bReadPending = true;
      pIo->bStarted = true;
      // Draining: a read that has to wait finds nothing queued.
      if (bDraining) CancelIoEx(m_hPipe, &m_ovRead);
    } else {
      pIo->lError = static_cast<int32_t>(GetLastError());
    }
  }
  void ReceiveOne(char*, const std::atomic<bool>&, SLocalIo* pIo) override {
    if (!pIo->bStarted) return;
    // A message already queued completes the read at once: no wait (a
    // system call each). The event it leaves set is reset by the next
    // ReadFile, which resets it as it starts.
    if (!HasOverlappedIoCompleted(&m_ovRead)) {
      LogFlush();  // the thread's log lines are written before it waits
      WaitForSingleObject(m_ovRead.hEvent, INFINITE);
    }
    DWORD count = 0;
    DWORD err = 0;
    bool ok = GetOverlappedResult(m_hPipe, &m_ovRead, &count, FALSE) != FALSE;
    if (!ok) err = GetLastError();
    if (err == ERROR_IO_INCOMPLETE) {
      // Woken while the read still runs (nothing should signal the event
      // but the read itself): end it before the buffer goes away. A message
      // that completed meanwhile is kept.
      CancelIoEx(m_hPipe, &m_ovRead);
      WaitCompleted(&m_ovRead);
      ok = GetOverlappedResult(m_hPipe, &m_ovRead, &count, FALSE) != FALSE;
      if (!ok) err = ERROR_IO_INCOMPLETE;
    }
    if (ok && count > 0) {
      pIo->lCount = static_cast<int32_t>(count);
      return;
    }
    pIo->lError = static_cast<int32_t>(ok ? ERROR_NO_DATA : err);
    // A message longer than the buffer: the rest of it stays in the pipe,
    // for the next reads.
    if (!ok && err == ERROR_MORE_DATA) {
      pIo->lOversize = static_cast<int32_t>(count);
      pIo->bOversizeGoesOn = true;
    }
  }
  void EndReceiveLocked() override { m_bReadPending = false; }

  int32_t InvalidArgumentError() const override {
    return ERROR_INVALID_PARAMETER;
  }
  int32_t NoHandleError() const override {
    return static_cast<int32_t>(GetLastError());
  }
  int32_t CancelledError() const override { return ERROR_OPERATION_ABORTED; }

 private:
  HANDLE m_hPipe = INVALID_HANDLE_VALUE;
  HANDLE m_hOpened = INVALID_HANDLE_VALUE;
  std::string m_path;
  OVERLAPPED m_ovWrite{};
  OVERLAPPED m_ovRead{};
  bool m_bReadPending = false;
  bool m_bWritePending = false;
};

}  // namespace

std::unique_ptr<CLocalSocketCore> MakeLocalSocketCore() {
  return std::unique_ptr<CLocalSocketCore>(new CPipeSocket);
}
