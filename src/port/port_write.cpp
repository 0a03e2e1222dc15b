// Port data write: one data frame out, the server's write result back
// through the send-result slot. While a write waits, the slot takes only a
// result for the write's port; a result that comes after the wait has
// ended is dropped by the next write, unless that one is already waiting
// for a result of the same port (a frame carries nothing else to tell the
// two apart).
//
// Log texts: log readers match every fixed text this file writes to the
// log exactly, odd as some look; keep each as it is.
#include <cstring>
#include <string>
#include <utility>

#include "log/log_file.h"
#include "log/log_text.h"
#include "port/last_failure.h"
#include "port/qernsmgr_port.h"

namespace {
constexpr uint32_t kWriteResultWaitMs = 1000;
constexpr int32_t kWriteStagingSize = 1024;
constexpr int32_t kDefaultWriteTimeoutMs = 3000;

void StoreResult(int32_t* plSendResult, int32_t lValue) {
  if (plSendResult != nullptr) *plSendResult = lValue;
}
}  // namespace

// From the drop of a stale result to the end of the write: the slot takes
// only the write's result.
class CQERNSMgrPort::CWriteScope {
 public:
  CWriteScope(CQERNSMgrPort* pPort, int32_t lPort) : m_pPort(pPort) {
    m_pPort->DropStaleSendResult(lPort);
  }
  ~CWriteScope() { m_pPort->EndWrite(); }
  CWriteScope(const CWriteScope&) = delete;
  CWriteScope& operator=(const CWriteScope&) = delete;

 private:
  CQERNSMgrPort* m_pPort;
};

int32_t CQERNSMgrPort::Write(int32_t lPort, const char* pData, int32_t lLength,
                             int32_t lMilliseconds, int32_t lDataType,
                             int32_t* plSendResult) {
  const std::string strDataText = LogDataText(pData, lLength);
  LogWrite("CQERNSMgrPort::Write ,data : %s", strDataText.c_str());
  JLockGuard request(&m_lock_Request);
  LogWrite("CQERNSMgrPort::Write 2, data : %s", strDataText.c_str());
  // A result left from an earlier write (late, or unasked) is not ours.
  CWriteScope scope(this, lPort);

  const int32_t lSent =
      SendATToServer(lPort, pData, lLength, lMilliseconds, lDataType);
  if (lSent != QERNMGR_SUCCESS) {
    StoreResult(plSendResult, lSent);
    return -1;
  }
  // The frame is on its way: a missing result is not reported as a failure.
  if (JEvent::Wait(&m_event_SendResult, kWriteResultWaitMs) != JEVENT_WAIT_OK) {
    LogWrite("Write timeout.");
    return QERNMGR_SUCCESS;
  }
  LogWrite("CQERNSMgrPort::Write JEVENT_WAIT_OK");
  JLockGuard resultGuard(&m_lock_SendResultData);
  DataNodePtr pResult = std::move(m_pSendResultData);
  if (!pResult) {
    LogWrite("CQERNSMgrPort::Write NULL == m_pSendResultData");
    SetLastFailure(QERNMGR_WHY_OTHER,
                   "the server's write result was signalled but not there");
    return QERNMGR_ERR_FAILED;
  }
  if (PayloadIs(pResult.get(), QERN_ANSWER_SUCCEED)) return QERNMGR_SUCCESS;
  SetFailureFromAnswer(*pResult);
  return -1;
}

int32_t CQERNSMgrPort::SendATToServer(int32_t lPort, const char* pData,
                                      int32_t lLength, int32_t lMilliseconds,
                                      int32_t lDataType) {
  if (lPort < 0 || pData == nullptr || lLength < 0 || lMilliseconds < 0) {
    SetLastFailure(QERNMGR_WHY_OTHER,
                   "invalid argument: negative time-out, port or length");
    return QERNMGR_ERR_PARAM;
  }
  LogWrite("CQERNSMgrPort::SendATToServer, lMilliseconds = %d ", lMilliseconds);
  JLockGuard request(&m_lock_Request);

  S_DATA_NODE node;
  node.lPort = lPort;
  node.lCommandType = COMMAND_TYPE_PORT_DATA;
  node.lMilliseconds =
      lMilliseconds == 0 ? kDefaultWriteTimeoutMs : lMilliseconds;
  node.lDataType = lDataType;
  node.lSize = lLength;
  node.lReserved = 0;
  if (lLength > kWriteStagingSize) {
    LogWrite("Send data is too large!");
    SetLastFailure(QERNMGR_WHY_OTHER, "invalid argument: more than " +
                                          std::to_string(kWriteStagingSize) +
                                          " bytes to write");
    return -1;
  }
  char abStaging[kWriteStagingSize] = {0};
  std::memcpy(abStaging, pData, lLength);
  node.pPayload = abStaging;
  node.dTimeStamp = GetFrameClock();

  return AssembleAndSend(node, "new data failed!");
}
