#include "port/last_failure.h"

#include <algorithm>
#include <cstring>

#include "QERNSMgr.h"
#include "protocol/wire_words.h"

namespace {
// Plain storage: no destructor runs at thread exit (a thread may end after
// the library is unloaded). Longer texts are cut.
constexpr size_t kTextCapacity = 1024;
thread_local int32_t t_lWhy = QERNMGR_WHY_NONE;
thread_local char t_szText[kTextCapacity] = {0};

bool Contains(const std::string& text, const char* szWord) {
  return text.find(szWord) != std::string::npos;
}

// The answer's words as the server sends them (see wire_words.h and the
// daemon's refusal texts).
int32_t CauseOfAnswer(const std::string& text) {
  if (Contains(text, "held by another program"))
    return QERNMGR_WHY_HELD_BY_PROGRAM;
  if (Contains(text, "open by another client"))
    return QERNMGR_WHY_OPEN_BY_CLIENT;
  if (Contains(text, "no such port") || text == QERN_STATE_PORTNOFOUND)
    return QERNMGR_WHY_NO_SUCH_PORT;
  return QERNMGR_WHY_REFUSED;
}
}  // namespace

void ClearLastFailure() {
  t_lWhy = QERNMGR_WHY_NONE;
  t_szText[0] = '\0';
}

void SetLastFailure(int32_t lWhy, const std::string& strText) {
  t_lWhy = lWhy;
  const size_t lCount = std::min(strText.size(), kTextCapacity - 1);
  std::memcpy(t_szText, strText.data(), lCount);
  t_szText[lCount] = '\0';
}

void SetFailureFromAnswer(const S_DATA_NODE& answer) {
  std::string text;
  if (answer.pPayload != nullptr && answer.lSize > 0) {
    // Up to its first zero byte, like every text the library shows.
    text.assign(answer.pPayload,
                strnlen(answer.pPayload, static_cast<size_t>(answer.lSize)));
  }
  SetLastFailure(CauseOfAnswer(text), text);
}

void SetTimeoutFailure(uint32_t lWaitMs) {
  SetLastFailure(QERNMGR_WHY_TIMEOUT, "no answer from the server within " +
                                          std::to_string(lWaitMs) + " ms");
}

int32_t LastFailureWhy() { return t_lWhy; }

void CopyLastFailureText(char* pText, int32_t lSize) {
  if (pText == nullptr || lSize < 1) return;
  const size_t lCount =
      std::min(std::strlen(t_szText), static_cast<size_t>(lSize) - 1);
  std::memcpy(pText, t_szText, lCount);
  pText[lCount] = '\0';
}
