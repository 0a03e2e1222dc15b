// Control requests: one frame out, one answer back through the answer slot.
// Each request holds m_lock_Request from before it sends until its answer is
// taken or its wait has ended, so one conversation runs at a time. Before it
// sends, an answer left in the slot (late, or sent unasked) is dropped, so a
// request never takes an answer that came before its own frame. While it
// waits, the slot takes only an answer for the request's port (the reader
// drops others with a log line); that answer is taken whatever its text.
//
// Log texts: log readers match every fixed text this file writes to the
// log exactly, odd as some look; keep each as it is.
#include <cstring>
#include <utility>

#include "log/log_file.h"
#include "port/enum_decoder.h"
#include "port/last_failure.h"
#include "port/qernsmgr_port.h"

namespace {
constexpr uint32_t kOpenWaitMs = 9000;
constexpr uint32_t kCloseWaitMs = 15000;
constexpr uint32_t kStateWaitMs = 3000;
constexpr uint32_t kEnumerateWaitMs = 15000;
}  // namespace

DataNodePtr CQERNSMgrPort::TakeControlAnswer() {
  return std::move(m_pControlAnswerData);
}

// What Open and Close have in common; they differ in text, wait and lines.
struct SOpenCloseKind {
  const char* szText;
  uint32_t lWaitMs;
  const char* szWaitOkLine;
  const char* szEmptyLine;
  const char* szSuccessLine;
  const char* szTimeoutLine;  // null: nothing logged on time-out
};

namespace {
const SOpenCloseKind kOpen = {
    QERN_REQUEST_OPEN,
    kOpenWaitMs,
    "CQERNSMgrPort::Open JEVENT_WAIT_OK",
    "CQERNSMgrPort::Open NULL == m_pControlAnswerData",
    "CQERNSMgrPort::Open",
    nullptr};
const SOpenCloseKind kClose = {
    QERN_REQUEST_CLOSE,
    kCloseWaitMs,
    "CQERNSMgrPort::Close JEVENT_WAIT_OK",
    "CQERNSMgrPort::Close NULL == m_pControlAnswerData",
    "CQERNSMgrPort::Close",
    "Close timeout."};

void LogIfSet(const char* szLine) {
  if (szLine != nullptr) LogWrite("%s", szLine);
}

void SetEmptySlotFailure() {
  SetLastFailure(QERNMGR_WHY_OTHER,
                 "the server's answer was signalled but not there");
}
}  // namespace

// From the drop of a stale answer to the end of the request: the slot
// takes only the request's answer.
class CQERNSMgrPort::CControlRequestScope {
 public:
  CControlRequestScope(CQERNSMgrPort* pPort, int32_t lPort) : m_pPort(pPort) {
    m_pPort->DropStaleControlAnswer(lPort);
  }
  ~CControlRequestScope() { m_pPort->EndControlRequest(); }
  CControlRequestScope(const CControlRequestScope&) = delete;
  CControlRequestScope& operator=(const CControlRequestScope&) = delete;

 private:
  CQERNSMgrPort* m_pPort;
};

int32_t CQERNSMgrPort::OpenOrClose(int32_t lPort, const SOpenCloseKind& kind) {
  JLockGuard request(&m_lock_Request);
  // Stored before sending, whatever the outcome: the farewell names it.
  m_lLastPort.store(lPort);
  CControlRequestScope scope(this, lPort);
  const int32_t lSent = SendControlToServer(lPort, kind.szText);
  if (lSent != QERNMGR_SUCCESS) return lSent;
  if (JEvent::Wait(&m_event_ControlAnswer, kind.lWaitMs) != JEVENT_WAIT_OK) {
    LogIfSet(kind.szTimeoutLine);
    SetTimeoutFailure(kind.lWaitMs);
    return QERNMGR_ERR_TIMEOUT;
  }
  LogWrite("%s", kind.szWaitOkLine);
  JLockGuard answerGuard(&m_lock_ControlAnswerData);
  DataNodePtr pAnswer = TakeControlAnswer();
  if (!pAnswer) {
    LogWrite("%s", kind.szEmptyLine);
    SetEmptySlotFailure();
    return QERNMGR_ERR_FAILED;
  }
  if (PayloadIs(pAnswer.get(), QERN_ANSWER_SUCCEED)) {
    LogWrite("%s", kind.szSuccessLine);
    return QERNMGR_SUCCESS;
  }
  SetFailureFromAnswer(*pAnswer);
  return QERNMGR_ERR_FAILED;
}

int32_t CQERNSMgrPort::Open(int32_t lPort) { return OpenOrClose(lPort, kOpen); }

int32_t CQERNSMgrPort::Close(int32_t lPort) {
  return OpenOrClose(lPort, kClose);
}

int32_t CQERNSMgrPort::GetPortState(int32_t lPort) {
  JLockGuard request(&m_lock_Request);
  CControlRequestScope scope(this, lPort);
  if (SendControlToServer(lPort, QERN_REQUEST_GETPORTSTATE) !=
      QERNMGR_SUCCESS) {
    return QERNMGR_PORT_UNAVAILABLE;
  }
  if (JEvent::Wait(&m_event_ControlAnswer, kStateWaitMs) != JEVENT_WAIT_OK) {
    LogWrite("Get state timeout.");
    SetTimeoutFailure(kStateWaitMs);
    return QERNMGR_PORT_STATE_TIMEOUT;
  }
  JLockGuard answerGuard(&m_lock_ControlAnswerData);
  DataNodePtr pAnswer = TakeControlAnswer();
  if (!pAnswer) {
    SetEmptySlotFailure();
    return QERNMGR_PORT_UNAVAILABLE;
  }
  if (PayloadIs(pAnswer.get(), QERN_STATE_PORTFREE)) return QERNMGR_PORT_FREE;
  SetFailureFromAnswer(*pAnswer);
  if (PayloadIs(pAnswer.get(), QERN_STATE_PORTNOFOUND))
    return QERNMGR_PORT_NOT_FOUND;
  return QERNMGR_PORT_UNAVAILABLE;
}

int32_t CQERNSMgrPort::EnumeratePortInfo(QERN_PORT_INFO* pPortInfo) {
  JLockGuard request(&m_lock_Request);
  if (pPortInfo == nullptr) return QERNMGR_ERR_PARAM;
  std::memset(pPortInfo, 0, sizeof(*pPortInfo));
  // The list's answer is not checked for its port.
  CControlRequestScope scope(this, kAnyPort);
  // Without a connection the list reads as empty.
  if (SendControlToServer(0, QERN_REQUEST_ENUMERATE) != QERNMGR_SUCCESS) {
    return QERNMGR_SUCCESS;
  }
  if (JEvent::Wait(&m_event_ControlAnswer, kEnumerateWaitMs) !=
      JEVENT_WAIT_OK) {
    LogWrite("CQERNSMgrPort::EnumeratePortInfo======Enumerate timeout.");
    SetTimeoutFailure(kEnumerateWaitMs);
    return QERNMGR_ERR_TIMEOUT;
  }
  LogWrite("CQERNSMgrPort::EnumeratePortInfo JEVENT_WAIT_OK");
  JLockGuard answerGuard(&m_lock_ControlAnswerData);
  DataNodePtr pAnswer = TakeControlAnswer();
  if (!pAnswer) {
    LogWrite("CQERNSMgrPort::EnumeratePortInfo NULL == m_pControlAnswerData");
    SetEmptySlotFailure();
    return QERNMGR_ERR_FAILED;
  }
  if (pAnswer->pPayload != nullptr &&
      std::strstr(pAnswer->pPayload, QERN_ANSWER_FAILED)) {
    SetFailureFromAnswer(*pAnswer);
    return QERNMGR_ERR_FAILED;
  }
  const int32_t lResult =
      DecodePortInfo(pAnswer->pPayload, pAnswer->lSize, pPortInfo);
  if (lResult != QERNMGR_SUCCESS) {
    LogWrite("CQERNSMgrPort::EnumeratePortInfo malformed answer, %d bytes",
             pAnswer->lSize);
    SetLastFailure(QERNMGR_WHY_OTHER,
                   "the server sent a malformed port list (" +
                       std::to_string(pAnswer->lSize) + " bytes)");
    return lResult;
  }
  LogWrite("CQERNSMgrPort::EnumeratePortInfo");
  return QERNMGR_SUCCESS;
}
