// Inbound dispatch, in two steps:
//   - SortMessage, on the reader thread before the record is queued: splits
//     the message into frames and stores control answers and write results
//     in their slots at once, so a request gets its answer even while every
//     callback is busy (or is itself the request waiting);
//   - ProcessData, on the pool's one processor at a time, in read order:
//     hands the remaining frames (port data, device notices) to the
//     callbacks.
// Application callbacks are called through CallApplication: an exception
// thrown by one is caught and logged, and dispatch goes on.
//
// Log texts: log readers match every fixed text this file writes to the
// log exactly, odd as some look; keep each as it is.
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "log/log_file.h"
#include "log/log_text.h"
#include "port/qernsmgr_port.h"

namespace {
thread_local int t_lCallbackDepth = 0;

// Marks the thread as inside an application callback for its duration.
class CCallbackScope {
 public:
  CCallbackScope() { ++t_lCallbackDepth; }
  ~CCallbackScope() { --t_lCallbackDepth; }
  CCallbackScope(const CCallbackScope&) = delete;
  CCallbackScope& operator=(const CCallbackScope&) = delete;
};
}  // namespace

bool CQERNSMgrPort::IsInsideCallback() { return t_lCallbackDepth > 0; }

void CQERNSMgrPort::CallDataCallback(PFN_COMMDATAREAD pfn,
                                     const S_DATA_NODE* pData) {
  try {
    CCallbackScope scope;
    LogFlush();  // every earlier line is in the file before the call
    pfn(pData->pPayload, pData->lSize);
  } catch (...) {
    // The forced end of this thread passes on; anything else stops here.
    if (JThreadEndRequested()) throw;
    LogWrite("data callback for port %d threw an exception; ignored",
             static_cast<int>(pData->lPort));
  }
}

void CQERNSMgrPort::CallStateCallback(PFN_DEVSTATEPROCESS pfn, int32_t lState) {
  try {
    CCallbackScope scope;
    LogFlush();
    pfn(lState);
  } catch (...) {
    if (JThreadEndRequested()) throw;
    LogWrite("device-state callback threw an exception on %d; ignored",
             static_cast<int>(lState));
  }
}

bool CQERNSMgrPort::SortMessage(S_READ_DATA* pMessage) {
  LogWrite("Begin outPutData");
  std::vector<S_DATA_NODE*> vecDataUnit;
  // Whatever frames were read before a bad one are still dispatched.
  CQERNSMgrDataQueue::ParseData(pMessage->pBuffer, pMessage->lLength,
                                vecDataUnit);
  delete[] pMessage->pBuffer;
  pMessage->pBuffer = nullptr;
  pMessage->lLength = 0;

  for (size_t i = 0; i < vecDataUnit.size(); ++i) {
    DataNodePtr pData(vecDataUnit[i]);
    vecDataUnit[i] = nullptr;
    if (!pData) {
      LogWrite("ProcessData vecDataUnit[%d] null pointer.",
               static_cast<int>(i));
      continue;
    }
    LogWrite("switch(pData->lCommandType)");
    switch (pData->lCommandType) {
      case COMMAND_TYPE_PORT_DATA:
      case COMMAND_TYPE_PORT_DATA_2:
        pMessage->vecFrames.push_back(std::move(pData));
        break;
      case COMMAND_TYPE_CONTROL:
        if (PayloadIs(pData.get(), QERN_EVENT_INSERT) ||
            PayloadIs(pData.get(), QERN_EVENT_PULLOUT))
          pMessage->vecFrames.push_back(std::move(pData));
        else
          StoreControlAnswer(std::move(pData));
        break;
      case COMMAND_TYPE_SEND_RESULT:
        StoreSendResult(std::move(pData));
        break;
      default:
        break;
    }
  }
  return !pMessage->vecFrames.empty();
}

void CQERNSMgrPort::ProcessData(S_READ_DATA* pReadData, void* pContext) {
  CQERNSMgrPort* pPort = static_cast<CQERNSMgrPort*>(pContext);
  std::unique_ptr<S_READ_DATA> pMessage(pReadData);
  if (!pMessage) return;
  // A record of a new connection comes after its INSERT notice (the
  // reader goes on meanwhile: the pool's watcher takes over reading).
  pPort->WaitForConnectNotice();
  for (DataNodePtr& pFrame : pMessage->vecFrames) {
    DataNodePtr pData = std::move(pFrame);
    if (pData->lCommandType == COMMAND_TYPE_CONTROL) {
      const bool bInsert = PayloadIs(pData.get(), QERN_EVENT_INSERT);
      pPort->DispatchDeviceState(std::move(pData), bInsert);
    } else {
      pPort->DispatchPortData(std::move(pData));
    }
  }
  pMessage.reset();
  ++pPort->m_lRecordsDispatched;
  pPort->m_event_Dispatched.Set();
}

void CQERNSMgrPort::DispatchPortData(DataNodePtr pData) {
  LogWrite("A port-command ");
  {
    JLockGuard guard(&m_lock_CommDataRead);
    LogWrite("A port-command 2");
    // Slots are re-read on every step: a callback may register or
    // unregister (re-entrantly) while the frame is being dispatched.
    for (int32_t i = 0; i < QERN_CALLBACK_SLOTS; ++i) {
      if (lCommDataPortArray[i] != pData->lPort) continue;
      PFN_COMMDATAREAD pfn = pfnCommDataReadArray[i];
      if (pfn == nullptr) continue;
      CallDataCallback(pfn, pData.get());
      LogWrite("callback Read Data : %s",
               CLogDataText(pData->pPayload, pData->lSize).c_str());
    }
    LogWrite("A port-command 3");
    pData.reset();
  }
  LogWrite("A port-command 4");
}

void CQERNSMgrPort::DispatchDeviceState(DataNodePtr pData, bool bInsert) {
  LogWrite(bInsert ? "Process ANSWER_COMMAND_INSERT"
                   : "Process ANSWER_COMMAND_PULLOUT");
  const int32_t lState =
      bInsert ? QERNMGR_DEV_STATE_INSERT : QERNMGR_DEV_STATE_PULLOUT;
  JLockGuard guard(&m_lock_DevStateProcess);
  LogWrite(bInsert ? "QERNMGR_DEV_STATE_INSERT 1" : "ANSWER_COMMAND_PULLOUT 1");
  for (int32_t i = 0; i < QERN_CALLBACK_SLOTS; ++i) {
    PFN_DEVSTATEPROCESS pfn = pfnDevStateProcessArray[i];
    if (pfn == nullptr) continue;
    LogWrite("pfnDevStateProcessArray");
    CallStateCallback(pfn, lState);
  }
  LogWrite(bInsert ? "QERNMGR_DEV_STATE_INSERT 2" : "ANSWER_COMMAND_PULLOUT 2");
  pData.reset();
}

namespace {
// A request waits for lAwaited (negative: kAnyPort, or kNoRequest while
// none waits, when an answer is kept to be dropped by the next request).
bool TakesPort(int32_t lAwaited, int32_t lPort) {
  return lAwaited < 0 || lAwaited == lPort;
}
}  // namespace

void CQERNSMgrPort::StoreControlAnswer(DataNodePtr pData) {
  JLockGuard guard(&m_lock_ControlAnswerData);
  if (!TakesPort(m_lControlAnswerPort, pData->lPort)) {
    LogWrite(
        "CQERNSMgrPort dropped a control answer for port %d (waiting "
        "for port %d): %s",
        static_cast<int>(pData->lPort), static_cast<int>(m_lControlAnswerPort),
        LogDataText(pData->pPayload, pData->lSize).c_str());
    return;
  }
  m_pControlAnswerData = std::move(pData);
  m_event_ControlAnswer.Set();
  LogWrite("End COMMAND_TYPE_CONTROL SetEvent");
}

void CQERNSMgrPort::StoreSendResult(DataNodePtr pData) {
  LogWrite("A at send result ");
  JLockGuard guard(&m_lock_SendResultData);
  if (!TakesPort(m_lSendResultPort, pData->lPort)) {
    LogWrite(
        "CQERNSMgrPort dropped a write result for port %d (waiting "
        "for port %d): %s",
        static_cast<int>(pData->lPort), static_cast<int>(m_lSendResultPort),
        LogDataText(pData->pPayload, pData->lSize).c_str());
    return;
  }
  m_pSendResultData = std::move(pData);
  m_event_SendResult.Set();
}

void CQERNSMgrPort::DropStaleControlAnswer(int32_t lPort) {
  JLockGuard guard(&m_lock_ControlAnswerData);
  if (m_pControlAnswerData != nullptr) {
    LogWrite(
        "CQERNSMgrPort dropped a late control answer: port %d, %s",
        static_cast<int>(m_pControlAnswerData->lPort),
        LogDataText(m_pControlAnswerData->pPayload, m_pControlAnswerData->lSize)
            .c_str());
    m_pControlAnswerData.reset();
  }
  m_event_ControlAnswer.Reset();
  m_lControlAnswerPort = lPort;
}

void CQERNSMgrPort::DropStaleSendResult(int32_t lPort) {
  JLockGuard guard(&m_lock_SendResultData);
  if (m_pSendResultData != nullptr) {
    LogWrite("CQERNSMgrPort dropped a late write result: port %d, %s",
             static_cast<int>(m_pSendResultData->lPort),
             LogDataText(m_pSendResultData->pPayload, m_pSendResultData->lSize)
                 .c_str());
    m_pSendResultData.reset();
  }
  m_event_SendResult.Reset();
  m_lSendResultPort = lPort;
}

void CQERNSMgrPort::EndControlRequest() {
  JLockGuard guard(&m_lock_ControlAnswerData);
  m_lControlAnswerPort = kNoRequest;
}

void CQERNSMgrPort::EndWrite() {
  JLockGuard guard(&m_lock_SendResultData);
  m_lSendResultPort = kNoRequest;
}
