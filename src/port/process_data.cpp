// Inbound dispatch: every message the server sends is split into frames and
// each frame is routed by its command type. Runs on reader-pool threads,
// possibly several at once.
#include <cstring>
#include <memory>
#include <vector>

#include "log/log_file.h"
#include "log/log_text.h"
#include "port/qernsmgr_port.h"

namespace {
bool PayloadIs(const S_DATA_NODE* pData, const char* szText) {
  return pData->pPayload != nullptr &&
         std::strcmp(pData->pPayload, szText) == 0;
}

// Frames not yet handed on are released even if dispatch is left early.
struct FrameList {
  std::vector<S_DATA_NODE*> vec;
  ~FrameList() {
    for (S_DATA_NODE* pNode : vec) ReleaseDataNode(pNode);
  }
};
}  // namespace

void CQERNSMgrPort::ProcessData(S_READ_DATA* pReadData, void* pContext) {
  CQERNSMgrPort* pPort = static_cast<CQERNSMgrPort*>(pContext);
  std::unique_ptr<S_READ_DATA> pMessage(pReadData);
  if (!pMessage) return;
  LogWrite("Begin outPutData");

  FrameList frames;
  std::vector<S_DATA_NODE*>& vecDataUnit = frames.vec;
  // Whatever frames were read before a bad one are still dispatched.
  CQERNSMgrDataQueue::ParseData(pMessage->pBuffer, pMessage->lLength,
                                vecDataUnit);
  pMessage.reset();

  for (size_t i = 0; i < vecDataUnit.size(); ++i) {
    S_DATA_NODE* pData = vecDataUnit[i];
    vecDataUnit[i] = nullptr;
    if (pData == nullptr) {
      LogWrite("ProcessData vecDataUnit[%d] null pointer.",
               static_cast<int>(i));
      continue;
    }
    LogWrite("switch(pData->lCommandType)");
    switch (pData->lCommandType) {
      case COMMAND_TYPE_PORT_DATA:
      case COMMAND_TYPE_PORT_DATA_2:
        pPort->DispatchPortData(pData);
        break;
      case COMMAND_TYPE_CONTROL:
        if (PayloadIs(pData, "INSERT")) {
          pPort->DispatchDeviceState(pData, true);
        } else if (PayloadIs(pData, "PULLOUT")) {
          pPort->DispatchDeviceState(pData, false);
        } else {
          pPort->StoreControlAnswer(pData);
        }
        break;
      case COMMAND_TYPE_SEND_RESULT:
        pPort->StoreSendResult(pData);
        break;
      default:
        ReleaseDataNode(pData);
        break;
    }
  }
}

void CQERNSMgrPort::DispatchPortData(S_DATA_NODE* pData) {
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
      pfn(pData->pPayload, pData->lSize);
      LogWrite("callback Read Data : %s",
               MakeLogText(pData->pPayload, pData->lSize).c_str());
    }
    LogWrite("A port-command 3");
    ReleaseDataNode(pData);
  }
  LogWrite("A port-command 4");
}

void CQERNSMgrPort::DispatchDeviceState(S_DATA_NODE* pData, bool bInsert) {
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
    pfn(lState);
  }
  LogWrite(bInsert ? "QERNMGR_DEV_STATE_INSERT 2" : "ANSWER_COMMAND_PULLOUT 2");
  ReleaseDataNode(pData);
}

void CQERNSMgrPort::StoreControlAnswer(S_DATA_NODE* pData) {
  JLockGuard guard(&m_lock_ControlAnswerData);
  ReleaseDataNode(m_pControlAnswerData);
  m_pControlAnswerData = pData;
  m_event_ControlAnswer.Set();
  LogWrite("End COMMAND_TYPE_CONTROL SetEvent");
}

void CQERNSMgrPort::StoreSendResult(S_DATA_NODE* pData) {
  LogWrite("A at send result ");
  JLockGuard guard(&m_lock_SendResultData);
  ReleaseDataNode(m_pSendResultData);
  m_pSendResultData = pData;
  m_event_SendResult.Set();
}
