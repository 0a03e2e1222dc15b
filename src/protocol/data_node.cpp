// Log texts: log readers match every fixed text this file writes to the
// log exactly, odd as some look; keep each as it is.
#include "protocol/data_node.h"

#include <QERNSMgr.h>

#include <cstring>
#include <new>

#include "log/clock.h"
#include "log/log_file.h"
#include "log/log_text.h"
#include "protocol/frame_clock.h"

// The first 32 bytes of the record are the wire header, byte for byte.
static_assert(offsetof(S_DATA_NODE, lPort) == 0, "lPort at 0");
static_assert(offsetof(S_DATA_NODE, lCommandType) == 4, "lCommandType at 4");
static_assert(offsetof(S_DATA_NODE, lDataType) == 8, "lDataType at 8");
static_assert(offsetof(S_DATA_NODE, lSize) == 12, "lSize at 12");
static_assert(offsetof(S_DATA_NODE, dTimeStamp) == 16, "dTimeStamp at 16");
static_assert(offsetof(S_DATA_NODE, lMilliseconds) == 24,
              "lMilliseconds at 24");
// No field reads or writes lReserved by name in this file, but it still travels: it fills bytes 28
// to 31, which puts pPayload at 32, just past the part that is copied.
static_assert(offsetof(S_DATA_NODE, lReserved) == 28, "lReserved at 28");
static_assert(offsetof(S_DATA_NODE, pPayload) == FRAME_HEADER_SIZE,
              "the header part is 32 bytes");
static_assert(sizeof(double) == 8, "dTimeStamp is binary64");
#if defined(__BYTE_ORDER__)
// WriteHeader and ReadHeader swap no bytes, so a big-endian build would put every field on the
// wire reversed; it stops here instead.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the header is copied as it stands in memory");
#endif

// The two deletes match the array new in CopyPayload and the single new in ParseData. A record
// whose header was refused has a null pPayload, which delete[] accepts.
void ReleaseDataNode(S_DATA_NODE* pNode) {
  if (pNode == nullptr) return;
  delete[] pNode->pPayload;
  delete pNode;
}

// pNode must not be null; only the payload is tested. The comparison stops at the first zero byte,
// so lSize plays no part and bytes after an embedded zero are ignored.
bool PayloadIs(const S_DATA_NODE* pNode, const char* szText) {
  return pNode->pPayload != nullptr &&
         std::strcmp(pNode->pPayload, szText) == 0;
}

// Either output pointer may be null when the caller wants only the other part. A remainder of 345
// ms is handed out as 345000 microseconds.
void SplitWallClock(int64_t llMilliseconds, int64_t* plSeconds,
                    int32_t* plMicroseconds) {
  int64_t llSeconds = 0;
  int32_t lMillis = 0;
  SplitWallClockMs(llMilliseconds, &llSeconds, &lMillis);
  if (plSeconds != nullptr) *plSeconds = llSeconds;
  if (plMicroseconds != nullptr) *plMicroseconds = lMillis * 1000;
}

// Anything below a millisecond is dropped: 2 s and 345678 microseconds give 2000.0 + 345.0 =
// 2345.0. The seconds become a double before the multiplication, so the product cannot overflow an
// integer.
double FrameClockFrom(int64_t llSeconds, int32_t lMicroseconds) {
  return static_cast<double>(llSeconds) * 1000.0 +
         static_cast<double>(lMicroseconds / 1000);
}

void GetTimeOfDay(int64_t* plSeconds, int32_t* plMicroseconds) {
  SplitWallClock(WallClockMs(), plSeconds, plMicroseconds);
}

double GetFrameClock() {
  int64_t llSeconds = 0;
  int32_t lMicroseconds = 0;
  GetTimeOfDay(&llSeconds, &lMicroseconds);
  return FrameClockFrom(llSeconds, lMicroseconds);
}

// pOut32 needs room for 32 bytes. The copy ends right before pPayload, so no pointer value reaches
// the wire.
void WriteHeader(const S_DATA_NODE& node, char* pOut32) {
  std::memcpy(pOut32, &node, FRAME_HEADER_SIZE);
}

void ReadHeader(const char* pIn32, S_DATA_NODE& node) {
  // The seven wire fields only; pPayload stays as it is.
  std::memcpy(static_cast<void*>(&node), pIn32, FRAME_HEADER_SIZE);
}

namespace {

// The payload of a record as text; empty when none is attached.
std::string PayloadText(const S_DATA_NODE& node) {
  if (node.pPayload == nullptr) return std::string();
  return LogDataText(node.pPayload,
                     static_cast<int32_t>(std::strlen(node.pPayload)));
}

}  // namespace

// The range tests do not stop at the first failure, so one bad header can leave several log lines,
// while the result is the same code for any of them.
int32_t IsDataNote(const S_DATA_NODE* pNode) {
  if (pNode == nullptr) return QERNMGR_ERR_BAD_FRAME;
  // Read once, in whole milliseconds like the stamps GetFrameClock makes. A stamp equal to it
  // passes; one even 1 ms ahead, as from a sender whose clock runs fast, is refused.
  const double dNow = GetFrameClock();
  bool bFailed = false;
  if (pNode->lPort < 0 || pNode->lPort > FRAME_MAX_PORT) {
    LogWrite("IsDataNote ParseData failed 1");
    bFailed = true;
  }
  if (pNode->lCommandType < COMMAND_TYPE_PORT_DATA ||
      pNode->lCommandType > COMMAND_TYPE_SEND_RESULT) {
    LogWrite("IsDataNote ParseData failed 2");
    bFailed = true;
  }
  if (pNode->lMilliseconds < 0) {
    LogWrite("IsDataNote ParseData failed 3");
    bFailed = true;
  }
  if (pNode->lDataType < DATA_TYPE_DEFAULT ||
      pNode->lDataType > DATA_TYPE_CONTROL) {
    LogWrite("IsDataNote ParseData failed 4");
    bFailed = true;
  }
  if (pNode->lSize < 1) {
    // ParseData calls this before it attaches a payload, so on that path the text is empty.
    LogWrite("IsDataNote ParseData failed 5 %s\n", PayloadText(*pNode).c_str());
    bFailed = true;
  }
  // This also bounds the allocation in CopyPayload, where lSize + 1 bytes are requested.
  if (pNode->lSize > FRAME_MAX_RECV_SIZE) {
    LogWrite("IsDataNote ParseData failed 6");
    bFailed = true;
  }
  // Plain comparisons: a time stamp that is not a number passes.
  if (pNode->dTimeStamp < 0.0 || pNode->dTimeStamp > dNow) {
    LogWrite("IsDataNote ParseData failed 7");
    return QERNMGR_ERR_BAD_FRAME;
  }
  return bFailed ? QERNMGR_ERR_BAD_FRAME : QERNMGR_SUCCESS;
}

namespace {

// lLeft is counted from where the missing part should begin: the header itself, or the payload
// once the header has been consumed.
void LogCutShort(int32_t lLeft, int32_t lNeeded) {
  LogWrite(
      "CQERNSMgrDataQueue::ParseData, frame cut short: %d bytes left, %d "
      "needed",
      lLeft, lNeeded);
}

// A zero-filled copy of lSize bytes plus a terminating zero, or null.
char* CopyPayload(const char* pFrom, int32_t lSize) {
  // The () zero-fills the array and memcpy leaves the last byte alone, so 4 payload bytes become a
  // 5-byte C string that strcmp and strlen can read.
  char* pCopy = new (std::nothrow) char[static_cast<size_t>(lSize) + 1]();
  if (pCopy != nullptr) std::memcpy(pCopy, pFrom, static_cast<size_t>(lSize));
  return pCopy;
}

// A push_back that fails to grow leaves the vector unchanged, so on false the caller still owns
// pNode and must release it.
bool Append(std::vector<S_DATA_NODE*>& vecDataUnit, S_DATA_NODE* pNode) {
  try {
    vecDataUnit.push_back(pNode);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

// Walks the message frame by frame. With 73 bytes, a first frame of 32 + 4 leaves 37, and a second
// of 32 + 5 leaves 0, which ends the loop. The vector is not cleared first, and frames appended
// before an error stay in it.
int32_t CQERNSMgrDataQueue::ParseData(const char* pBytes, int32_t lLength,
                                      std::vector<S_DATA_NODE*>& vecDataUnit) {
  if (pBytes == nullptr || lLength < 0) return QERNMGR_ERR_PARAM;
  LogWrite("CQERNSMgrDataQueue::ParseData, lSize = %d ", lLength);
  if (lLength == 0) return QERNMGR_SUCCESS;

  int32_t lLeft = lLength;
  const char* pRead = pBytes;
  while (lLeft > 0) {
    LogWrite("CQERNSMgrDataQueue::ParseData, lLeft = %d ", lLeft);
    // Between 1 and 31 trailing bytes cannot hold a header, so the message is refused even when
    // its earlier frames were good.
    if (lLeft < FRAME_HEADER_SIZE) {
      LogCutShort(lLeft, FRAME_HEADER_SIZE);
      return QERNMGR_ERR_BAD_FRAME;
    }
    S_DATA_NODE* pNode = new (std::nothrow) S_DATA_NODE();
    if (pNode == nullptr) return QERNMGR_ERR_NO_MEMORY;
    ReadHeader(pRead, *pNode);
    pRead += FRAME_HEADER_SIZE;
    lLeft -= FRAME_HEADER_SIZE;
    // The header is validated before its lSize is trusted for anything.
    if (IsDataNote(pNode) != QERNMGR_SUCCESS) {
      ReleaseDataNode(pNode);
      return QERNMGR_ERR_BAD_FRAME;
    }
    // lLeft no longer includes the header here, so it is exactly what the payload may use. Without
    // this test CopyPayload would read past the end of the message.
    if (pNode->lSize > lLeft) {
      LogCutShort(lLeft, pNode->lSize);
      ReleaseDataNode(pNode);
      return QERNMGR_ERR_BAD_FRAME;
    }
    pNode->pPayload = CopyPayload(pRead, pNode->lSize);
    // Once Append succeeds the vector holds the record, so it is released here only when the copy
    // or the append failed.
    if (pNode->pPayload == nullptr || !Append(vecDataUnit, pNode)) {
      ReleaseDataNode(pNode);
      return QERNMGR_ERR_NO_MEMORY;
    }
    pRead += pNode->lSize;
    LogWrite("CQERNSMgrDataQueue::ParseData, pDataNode->lSize = %d ",
             pNode->lSize);
    lLeft -= pNode->lSize;
    if (lLeft > 0) {
      LogWrite("CQERNSMgrDataQueue::ParseData, moredatanodesinonepackages.");
    }
    LogWrite("CQERNSMgrDataQueue::ParseData, lLeft = %d ", lLeft);
  }
  return QERNMGR_SUCCESS;
}
