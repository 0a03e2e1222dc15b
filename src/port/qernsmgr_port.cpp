// Port manager lifecycle, reconnection, callback tables and the send step.
//
// Teardown order (destructor): stop the reconnect thread, stop the reader
// pool (followers end, the reader's pending read is cancelled, and every
// worker is waited for), say goodbye to the server, release the answer
// slots, then the members go (the socket last closes the pipe). No library
// thread is left that could touch the object once it is freed.
//
// Log texts: log readers match every fixed text this file writes to the
// log exactly, odd as some look; keep each as it is.
#include "port/qernsmgr_port.h"

#include <cstring>
#include <memory>
#include <new>

#include "log/log_file.h"
#include "log/log_text.h"
#include "port/last_failure.h"
#include "transport/server_check.h"

CQERNSMgrPort* CQERNSMgrPort::s_pInstance = nullptr;

namespace {
constexpr uint32_t kReaderPoolThreads = 4;
constexpr uint32_t kReconnectBackoffMs = 1000;
constexpr uint32_t kFarewellPauseMs = 50;
constexpr int32_t kControlTimeoutFieldMs = 3000;
constexpr int32_t kControlTextArea = 128;
// How long teardown waits for the reader pool before it says so in the log
// (it then keeps waiting: a worker may still be inside an application
// callback and must not come back to a freed object).
constexpr uint32_t kWorkerJoinMs = 1000;
}  // namespace

CQERNSMgrPort* CQERNSMgrPort::GetInstance() {
  if (s_pInstance == nullptr) {
    s_pInstance = new (std::nothrow) CQERNSMgrPort();
  }
  return s_pInstance;
}

void CQERNSMgrPort::DestroyInstance() {
  if (s_pInstance != nullptr) {
    delete s_pInstance;
    s_pInstance = nullptr;
  }
}

CQERNSMgrPort::CQERNSMgrPort()
    : m_pControlAnswerData(nullptr),
      m_pSendResultData(nullptr),
      m_lLastPort(-1),
      m_bReConnectRun(true),
      m_pThreadPool(nullptr),
      m_bStopping(false) {
  for (int32_t i = 0; i < QERN_CALLBACK_SLOTS; ++i) {
    pfnCommDataReadArray[i] = nullptr;
    pfnDevStateProcessArray[i] = nullptr;
    lCommDataPortArray[i] = -1;
  }
  m_event_ControlAnswer.SetMode(false, false);
  m_event_SendResult.SetMode(false, false);
  m_event_ConnectionLost.SetMode(false, false);
  m_event_Stopping.SetMode(true, false);
  m_event_Dispatched.SetMode(false, false);
  m_event_ConnectNoticeDone.SetMode(true, true);
  m_localSocket.SetLostEvent(&m_event_ConnectionLost);
  m_pThreadPool =
      new (std::nothrow) CThreadPool<S_READ_DATA>(kReaderPoolThreads);
}

CQERNSMgrPort::~CQERNSMgrPort() {
  m_bReConnectRun = false;
  m_bStopping = true;
  m_event_Stopping.Set();
  JSleep(kFarewellPauseMs);
  if (m_thread_ReConnect.IsRunning()) {
    LogWrite("CQERNSMgrPort::ReConnectThread 2.");
    m_thread_ReConnect.StopThread(1);
  }
  // A forced end takes effect only once the thread is back from a callback
  // it may be in: nothing is freed before it has left.
  if (!m_thread_ReConnect.WaitForEnd(kWorkerJoinMs)) {
    LogWrite("CQERNSMgrPort waiting for the reconnect thread to return");
    while (!m_thread_ReConnect.WaitForEnd(kWorkerJoinMs)) {
    }
  }
  StopReaderPool();
  Release();
  m_pControlAnswerData.reset();
  m_pSendResultData.reset();
  // The socket outlives the events below it in the member list.
  m_localSocket.SetLostEvent(nullptr);
}

void CQERNSMgrPort::StopReaderPool() {
  if (m_pThreadPool == nullptr) return;
  m_pThreadPool->End_All_Threads(5, true);
  // The leader is normally blocked in GetData: end that read (the pipe stays
  // open for the farewell) and wait until every worker has left the pool.
  m_localSocket.CancelRead();
  if (!m_pThreadPool->WaitForWorkers(kWorkerJoinMs)) {
    LogWrite("CQERNSMgrPort waiting for reader threads to return");
    while (!m_pThreadPool->WaitForWorkers(kWorkerJoinMs)) {
      m_localSocket.CancelRead();
    }
  }
  delete m_pThreadPool;
  m_pThreadPool = nullptr;
}

int32_t CQERNSMgrPort::Init() {
  LogWrite("CQERNSMgrPort::Init");
  JLockGuard guard(&m_lock_Request);
  if (!m_localSocket.ConnectServer(QERN_PIPE_NAME, &m_bStopping)) {
    LogWrite("connect To Server failed.");
  }
  if (m_pThreadPool == nullptr ||
      !m_pThreadPool->Init(&CQERNSMgrPort::GetServerData,
                           &CQERNSMgrPort::ProcessData, this)) {
    LogWrite("m_pThreadPool init fail");
    return QERNMGR_ERR_FAILED;
  }
  if (!m_thread_ReConnect.IsRunning()) {
    if (m_thread_ReConnect.StartThread(this, &CQERNSMgrPort::ReConnectThread) !=
        JTHREAD_OK) {
      LogWrite("Restarting ReConnectThread failed!");
      return QERNMGR_ERR_FAILED;
    }
  }
  return QERNMGR_SUCCESS;
}

int32_t CQERNSMgrPort::Release() {
  JLockGuard guard(&m_lock_Request);
  const int32_t lLastPort = m_lLastPort.load();
  if (lLastPort != -1) {
    LogWrite("Release.CONTROL_COMMAND_CLIENT_DISCONNECT\n");
    if (SendControlToServer(lLastPort, QERN_REQUEST_CLIENT_DISCONNECT) !=
        QERNMGR_SUCCESS) {
      LogWrite("SendControlToServer failed\n");
    }
    JSleep(kFarewellPauseMs);
  }
  return QERNMGR_SUCCESS;
}

void CQERNSMgrPort::CallDeviceStateCallbacks(int32_t lState) {
  JLockGuard guard(&m_lock_DevStateProcess);
  // Re-read every slot: a callback may change the table while it runs.
  for (int32_t i = 0; i < QERN_CALLBACK_SLOTS; ++i) {
    PFN_DEVSTATEPROCESS pfn = pfnDevStateProcessArray[i];
    if (pfn != nullptr) CallStateCallback(pfn, lState);
  }
}

void CQERNSMgrPort::ReconnectPause(uint32_t lMilliseconds) {
  if (m_bReConnectRun) JEvent::Wait(&m_event_Stopping, lMilliseconds);
}

void CQERNSMgrPort::WaitForConnectNotice() {
  while (m_bConnectNoticePending.load() && !m_bStopping.load()) {
    JEvent* events[2] = {&m_event_ConnectNoticeDone, &m_event_Stopping};
    JEvent::WaitMultiple(2, events, false, 0);
  }
}

void CQERNSMgrPort::WaitUntilDispatched() {
  const uint64_t lTarget = m_lRecordsRead.load();
  while (m_bReConnectRun && m_lRecordsDispatched.load() < lTarget) {
    JEvent* events[2] = {&m_event_Dispatched, &m_event_Stopping};
    JEvent::WaitMultiple(2, events, false, 0);
  }
}

// Sleeps until the socket gives the connection up (or teardown). Before the
// PULLOUT notice, every message read on the lost connection is dispatched.
void CQERNSMgrPort::ReConnectThread() {
  if (!m_bReConnectRun) return;
  int32_t lLossCount = 0;
  while (m_bReConnectRun) {
    if (!m_localSocket.IsLost()) {
      JEvent* events[2] = {&m_event_ConnectionLost, &m_event_Stopping};
      JEvent::WaitMultiple(2, events, false, 0);
      continue;
    }
    if (lLossCount == 0) {
      WaitUntilDispatched();
      if (!m_bReConnectRun) break;
      CallDeviceStateCallbacks(QERNMGR_DEV_STATE_PULLOUT);
    }
    ++lLossCount;
    if (m_localSocket.ConnectServer(QERN_PIPE_NAME, &m_bStopping)) {
      LogWrite("ReConnect To Server ok.");
      lLossCount = 0;
      // Reading restarts first, so that requests made by the INSERT
      // callbacks get their answers; what the new connection brings for the
      // callbacks is dispatched only once the INSERT notice has been.
      m_event_ConnectNoticeDone.Reset();
      m_bConnectNoticePending = true;
      if (m_pThreadPool != nullptr) m_pThreadPool->DataSourceReady();
      CallDeviceStateCallbacks(QERNMGR_DEV_STATE_INSERT);
      m_bConnectNoticePending = false;
      m_event_ConnectNoticeDone.Set();
    } else {
      LogWrite("ReConnect To Server failed.");
      ReconnectPause(kReconnectBackoffMs);
    }
  }
}

int32_t CQERNSMgrPort::RegisterCommDataReadCallback(
    int32_t lPort, PFN_COMMDATAREAD pfnCommDataRead) {
  JLockGuard guard(&m_lock_CommDataRead);
  for (int32_t i = 0; i < QERN_CALLBACK_SLOTS; ++i) {
    if (lCommDataPortArray[i] == lPort &&
        pfnCommDataReadArray[i] == pfnCommDataRead) {
      return QERNMGR_SUCCESS;
    }
  }
  for (int32_t i = 0; i < QERN_CALLBACK_SLOTS; ++i) {
    if (lCommDataPortArray[i] < 0) {
      pfnCommDataReadArray[i] = pfnCommDataRead;
      lCommDataPortArray[i] = lPort;
      return QERNMGR_SUCCESS;
    }
  }
  return QERNMGR_ERR_TABLE_FULL;
}

int32_t CQERNSMgrPort::UnregisterCommDataReadCallback(
    int32_t lPort, PFN_COMMDATAREAD pfnCommDataRead) {
  JLockGuard guard(&m_lock_CommDataRead);
  for (int32_t i = 0; i < QERN_CALLBACK_SLOTS; ++i) {
    if (lCommDataPortArray[i] == lPort &&
        pfnCommDataReadArray[i] == pfnCommDataRead) {
      lCommDataPortArray[i] = -1;
      pfnCommDataReadArray[i] = nullptr;
    }
  }
  return QERNMGR_SUCCESS;
}

int32_t CQERNSMgrPort::RegisterDeviceStateProcessCallback(
    PFN_DEVSTATEPROCESS pfnDevStateProcess) {
  JLockGuard guard(&m_lock_DevStateProcess);
  for (int32_t i = 0; i < QERN_CALLBACK_SLOTS; ++i) {
    if (pfnDevStateProcessArray[i] == pfnDevStateProcess) {
      return QERNMGR_SUCCESS;
    }
  }
  for (int32_t i = 0; i < QERN_CALLBACK_SLOTS; ++i) {
    if (pfnDevStateProcessArray[i] == nullptr) {
      LogWrite("RegisterDeviceStateProcessCallback");
      pfnDevStateProcessArray[i] = pfnDevStateProcess;
      return QERNMGR_SUCCESS;
    }
  }
  return QERNMGR_ERR_TABLE_FULL;
}

int32_t CQERNSMgrPort::UnregisterDeviceStateProcessCallback(
    PFN_DEVSTATEPROCESS pfnDevStateProcess) {
  JLockGuard guard(&m_lock_DevStateProcess);
  for (int32_t i = 0; i < QERN_CALLBACK_SLOTS; ++i) {
    if (pfnDevStateProcessArray[i] == pfnDevStateProcess) {
      LogWrite("UnregisterDeviceStateProcessCallback");
      pfnDevStateProcessArray[i] = nullptr;
    }
  }
  return QERNMGR_SUCCESS;
}

int32_t CQERNSMgrPort::SendToServer(const char* pBuffer, int32_t lLength) {
  const bool bWasConnected = m_localSocket.IsConnected();
  if (m_localSocket.SendData(pBuffer, lLength) == -1) {
    LogWrite("Send data failed.");
    if (bWasConnected) {
      SetLastFailure(QERNMGR_WHY_OTHER,
                     "the connection to the server was lost (a write to it "
                     "failed)");
    } else {
      SetLastFailure(QERNMGR_WHY_NO_SERVER, DiagnoseNoServer());
    }
    return QERNMGR_ERR_FAILED;
  }
  return QERNMGR_SUCCESS;
}

int32_t CQERNSMgrPort::SendControlToServer(int32_t lPort, const char* szText) {
  if (lPort < 0 || szText == nullptr) return QERNMGR_ERR_PARAM;
  JLockGuard guard(&m_lock_Request);

  char szTextArea[kControlTextArea] = {0};
  std::strncpy(szTextArea, szText, kControlTextArea - 1);

  S_DATA_NODE node;
  node.lPort = lPort;
  node.lCommandType = COMMAND_TYPE_CONTROL;
  node.lMilliseconds = kControlTimeoutFieldMs;
  node.lDataType = DATA_TYPE_CONTROL;
  // The text area holds at most 127 characters; never send more than it has.
  node.lSize = static_cast<int32_t>(std::strlen(szTextArea));
  node.lReserved = 0;
  node.pPayload = szTextArea;
  node.dTimeStamp = GetFrameClock();

  return AssembleAndSend(node, "SendControlToServer new data failed!");
}

int32_t CQERNSMgrPort::AssembleAndSend(const S_DATA_NODE& node,
                                       const char* szNoBufferLine) {
  std::unique_ptr<char[]> pSendBuffer(
      new (std::nothrow) char[FRAME_BUFFER_SIZE]);
  if (!pSendBuffer) {
    LogWrite("%s", szNoBufferLine);
    SetLastFailure(QERNMGR_WHY_OTHER, "no memory for the request's frame");
    return -1;
  }
  std::memset(pSendBuffer.get(), 0, FRAME_BUFFER_SIZE);
  WriteHeader(node, pSendBuffer.get());
  std::memcpy(pSendBuffer.get() + FRAME_HEADER_SIZE, node.pPayload, node.lSize);
  LogWrite("Send data : %s", LogDataText(node.pPayload, node.lSize).c_str());
  return SendToServer(pSendBuffer.get(), FRAME_HEADER_SIZE + node.lSize);
}

// Reads until a message holds frames for the callbacks; answers and write
// results met on the way are already in their slots. Null: the connection
// is lost (or the read was cancelled).
S_READ_DATA* CQERNSMgrPort::GetServerData(void* pContext) {
  CQERNSMgrPort* pPort = static_cast<CQERNSMgrPort*>(pContext);
  for (;;) {
    std::unique_ptr<S_READ_DATA> pMessage(pPort->m_localSocket.GetData());
    if (!pMessage) return nullptr;
    if (pPort->SortMessage(pMessage.get())) {
      ++pPort->m_lRecordsRead;
      return pMessage.release();
    }
  }
}
