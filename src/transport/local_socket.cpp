// CLocalSocket on both platforms: the connect flow, the user-slot skeleton
// of SendData and GetData, the drain after a failed write and the log lines.
// The backend (CLocalSocketCore, local_socket_core.h) only opens, checks the
// server, sends one message, receives one and wakes a reader.
//
// Log texts: log readers match every fixed text this file writes to the
// log exactly, odd as some look; keep each as it is.
#include "transport/local_socket.h"

#include "log/log_file.h"
#include "log/log_text.h"
#include "transport/local_socket_core.h"

void LogConnectFailed() {
  LogWrite("ConnectServer failed, Could not open pipe");
}

bool CLocalSocketCore::TakeUserLocked() {
  if (!HasHandleLocked() || m_bClosing) return false;
  ++m_lUsers;
  return true;
}

void CLocalSocketCore::ReleaseUserLocked() {
  --m_lUsers;
  // Only a closer waits for the users to be gone (and only while closing):
  // no signalling per call otherwise.
  if (m_lUsers == 0 && m_bClosing) m_cvIdle.notify_all();
}

void CLocalSocketCore::CloseLocked(std::unique_lock<std::mutex>& lock,
                                   std::atomic<bool>& bConnected,
                                   std::atomic<bool>& bDraining) {
  bConnected = false;
  bDraining = false;
  if (m_bClosing) {
    // Another thread is closing this handle: wait until it is gone.
    m_cvIdle.wait(lock, [&] { return !m_bClosing; });
    return;
  }
  if (!HasHandleLocked()) return;
  m_bClosing = true;
  InterruptAllLocked();
  m_cvIdle.wait(lock, [&] { return m_lUsers == 0; });
  CloseHandleLocked();
  m_bClosing = false;
  m_cvIdle.notify_all();
}

CLocalSocket::CLocalSocket() : m_pCore(MakeLocalSocketCore()) {}

CLocalSocket::~CLocalSocket() { ClosePipe(); }

void CLocalSocket::ClosePipe() {
  {
    std::unique_lock<std::mutex> lock(m_pCore->m_lock);
    m_pCore->CloseLocked(lock, m_bConnected, m_bDraining);
  }
  NotifyLost();
}

void CLocalSocket::CancelRead() {
  {
    std::lock_guard<std::mutex> guard(m_pCore->m_lock);
    m_bConnected = false;
    m_bDraining = false;
    m_pCore->WakeReaderLocked();
  }
  NotifyLost();
}

bool CLocalSocket::ConnectServer(const char* szPipeName,
                                 const std::atomic<bool>* pbAbort) {
  CLocalSocketCore& core = *m_pCore;
  std::lock_guard<std::mutex> connectGuard(core.m_connectLock);
  ClosePipe();
  if (!core.SetTarget(szPipeName)) return false;
  if (!OpenWithBusyRetry([&] { return core.OpenOnce(); },
                         [&] {
                           LogFlush();
                           return core.WaitBusy(pbAbort);
                         })) {
    LogConnectFailed();
    return false;
  }
  if (!core.CheckPeer()) {
    core.DiscardOpened();
    return false;
  }
  std::lock_guard<std::mutex> guard(core.m_lock);
  ++core.m_lGeneration;
  if (!core.InstallOpenedLocked()) return false;
  m_bConnected = true;
  return true;
}

int32_t CLocalSocket::SendData(const char* pData, int32_t lLength) {
  CLocalSocketCore& core = *m_pCore;
  if (pData == nullptr || lLength < 1) {
    LogWrite("SendData failed, data = %s, len = %d, err = %d",
             LogDataText(pData, lLength).c_str(), lLength,
             static_cast<int>(core.InvalidArgumentError()));
    return -1;
  }
  SLocalIo io;
  bool bTaken = false;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(core.m_lock);
    bTaken = core.TakeUserLocked();
    if (bTaken) {
      generation = core.m_lGeneration;
      core.BeginSendLocked(pData, lLength, &io);
    } else {
      io.lError = core.NoHandleError();
      m_bConnected = false;
    }
  }
  if (!bTaken) {
    LogWrite(
        "SendData failed, data = %s, len = %d, "
        "err = %d(m_hPipe == INVALID_HANDLE_VALUE)",
        LogDataText(pData, lLength).c_str(), lLength,
        static_cast<int>(io.lError));
    return -1;
  }
  core.SendOne(pData, lLength, &io);
  {
    std::lock_guard<std::mutex> guard(core.m_lock);
    core.EndSendLocked();
    core.ReleaseUserLocked();
  }
  if (io.lCount >= 0) {
    LogWrite("SendData data = %s, len = %d, sended = %d",
             LogDataText(pData, lLength).c_str(), lLength,
             static_cast<int>(io.lCount));
    return io.lCount;
  }
  LogWrite("SendData failed, data = %s, len = %d, err = %d",
           LogDataText(pData, lLength).c_str(), lLength,
           static_cast<int>(io.lError));
  GiveUpAfterFailedWrite(generation);
  return -1;
}

// Only the connection written on: the reader is woken and reads what the
// server had already sent without waiting, then gives the connection up and
// closes it. When the reader had already given it up, it is closed now.
void CLocalSocket::GiveUpAfterFailedWrite(uint64_t generation) {
  CLocalSocketCore& core = *m_pCore;
  {
    std::unique_lock<std::mutex> lock(core.m_lock);
    if (core.m_lGeneration != generation) return;
    if (m_bConnected.exchange(false)) {
      m_bDraining = true;
      core.WakeReaderLocked();
      return;
    }
    if (!m_bDraining) core.CloseLocked(lock, m_bConnected, m_bDraining);
  }
  NotifyLost();
}

int32_t CLocalSocket::ReceiveMessage(char* pBuffer, SLocalIo* pIo) {
  CLocalSocketCore& core = *m_pCore;
  LogWrite("CLocalSocket GetData enter \n");
  if (!m_bConnected && !m_bDraining) {
    LogWrite("has disconnected from server \n");
    return -1;
  }
  SLocalIo& io = *pIo;
  io.lError = core.CancelledError();
  bool bTaken = false;
  uint64_t generation = 0;
  {
    // Checked again under the lock: a CancelRead or ClosePipe that came
    // after the test above has no reader to wake yet.
    std::lock_guard<std::mutex> guard(core.m_lock);
    generation = core.m_lGeneration;
    bTaken = (m_bConnected || m_bDraining) && core.TakeUserLocked();
    if (bTaken) core.BeginReceiveLocked(pBuffer, m_bDraining, &io);
  }
  if (bTaken) core.ReceiveOne(pBuffer, m_bDraining, &io);
  bool bGaveUp = false;
  {
    std::unique_lock<std::mutex> lock(core.m_lock);
    if (bTaken) {
      core.EndReceiveLocked();
      core.ReleaseUserLocked();
    }
    // A failed read marks only its own connection lost, not one that a
    // ConnectServer installed meanwhile. The end of a drain closes it.
    if (io.lCount <= 0 && io.lOversize == 0 &&
        core.m_lGeneration == generation) {
      m_bConnected = false;
      if (m_bDraining) core.CloseLocked(lock, m_bConnected, m_bDraining);
      bGaveUp = true;
    }
  }
  if (bGaveUp) NotifyLost();
  if (io.lCount > 0) return io.lCount;
  if (io.lOversize > 0) return 0;
  LogWrite("GetData failed! err = (%d) \n", static_cast<int>(io.lError));
  return -1;
}

S_READ_DATA* CLocalSocket::GetData() {
  // Bytes of a too long message read so far (Windows reads it in pieces).
  int64_t llSkipped = 0;
  for (;;) {
    char buffer[LOCAL_SOCKET_READ_BUFFER_SIZE];
    SLocalIo io;
    const int32_t lCount = ReceiveMessage(buffer, &io);
    if (lCount == 0 || (llSkipped > 0 && lCount > 0)) {
      llSkipped += lCount > 0 ? lCount : io.lOversize;
      if (lCount == 0 && io.bOversizeGoesOn) continue;
      LogWrite("GetData skipped a message of %lld bytes (more than %d)",
               static_cast<long long>(llSkipped),
               static_cast<int>(LOCAL_SOCKET_READ_BUFFER_SIZE));
      llSkipped = 0;
      continue;
    }
    if (lCount < 0) return nullptr;
    S_READ_DATA* pRead = S_READ_DATA::CopyOf(buffer, lCount);
    LogWrite("GetData,data: %s, len = %d ",
             CLogDataText(buffer, lCount).c_str(), static_cast<int>(lCount));
    if (pRead != nullptr) return pRead;
    // Null would read as a lost connection and leave the pool without a
    // reader: the message is dropped and the next one read.
    LogWrite("GetData no memory for a message of %d bytes; dropped",
             static_cast<int>(lCount));
  }
}
