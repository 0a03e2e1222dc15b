// The exported functions: argument checks first, then the initialisation
// test, then the one port manager. No exception ever leaves an export.
// Each clears this thread's last failure on entry and leaves it set when
// it fails (the layer that met the failure says why; otherwise the result
// code's text).
// Each one that reaches the port manager collects its log lines and writes
// them as it returns (CLogBatchScope).
//
// Log texts: log readers match every fixed text this file writes to the
// log exactly, odd as some look; keep each as it is.
#include <atomic>
#include <cstdio>
#include <string>

#include "QERNSMgr.h"
#include "api/api_os.h"
#include "api/log_path.h"
#include "log/log_file.h"
#include "port/last_failure.h"
#include "port/qernsmgr_port.h"

namespace {

// Null while not initialised. Init and Release never overlap other calls,
// but other threads read it, so it is atomic.
std::atomic<CQERNSMgrPort*> g_pPortManager{nullptr};

// The port numbers the server can answer for.
constexpr int32_t kHighestPort = 255;

void PrintMessage(const char* szMessage) {
  std::fputs(szMessage, stdout);
  std::fflush(stdout);
}

// The last failure of a call that returns lResult: cleared on success,
// else kept as the lower layers set it, or the result's own text.
int32_t Finish(int32_t lResult, int32_t lSuccess = QERNMGR_SUCCESS) {
  if (lResult == lSuccess) {
    ClearLastFailure();
  } else if (LastFailureWhy() == QERNMGR_WHY_NONE) {
    SetLastFailure(lResult == QERNMGR_ERR_TIMEOUT ? QERNMGR_WHY_TIMEOUT
                                                  : QERNMGR_WHY_OTHER,
                   QERNMGR_ResultText(lResult));
  }
  return lResult;
}

int32_t Refuse(int32_t lResult, const std::string& strWhy) {
  SetLastFailure(QERNMGR_WHY_OTHER, strWhy);
  return lResult;
}

// Negative: an invalid argument; above the highest: a port no server has.
int32_t CheckPort(int32_t lPort) {
  if (lPort < 0)
    return Refuse(QERNMGR_ERR_PARAM, "invalid argument: negative port");
  if (lPort > kHighestPort) {
    SetLastFailure(QERNMGR_WHY_NO_SUCH_PORT,
                   "port " + std::to_string(lPort) + " is outside 0..255");
    return QERNMGR_ERR_BAD_PORT;
  }
  return QERNMGR_SUCCESS;
}

// Runs fn with the port manager, or returns 20003 when not initialised.
template <class Fn>
int32_t WithPortManager(Fn fn, int32_t lSuccess = QERNMGR_SUCCESS) {
  CLogBatchScope logBatch;
  try {
    CQERNSMgrPort* pPort = g_pPortManager.load();
    if (pPort == nullptr) return Finish(QERNMGR_ERR_NOT_INIT);
    return Finish(fn(pPort), lSuccess);
  } catch (...) {
    return Refuse(QERNMGR_ERR_FAILED, "internal error");
  }
}

int32_t InitLibrary(const char* pLogPath) {
  if (pLogPath == nullptr) {
    PrintMessage("Log path is NULL.\n");
    return Refuse(QERNMGR_ERR_PARAM, "invalid argument: the log path is null");
  }
  if (*pLogPath == '\0') {
    PrintMessage("Log path is empty.\n");
    return Refuse(QERNMGR_ERR_PARAM, "invalid argument: the log path is empty");
  }
  const std::string strFullPath = MakeFullPath(pLogPath);
  if (!PathExists(strFullPath)) {
    PrintMessage("Log path is not exist.\n");
    return Refuse(QERNMGR_ERR_PARAM, "invalid argument: the log directory " +
                                         strFullPath + " does not exist");
  }
  if (!InitLogFile(pLogPath)) {
    PrintMessage("Initializing log instance failed.\n");
    return Refuse(QERNMGR_ERR_FAILED,
                  "the log file in " + strFullPath + " cannot be opened");
  }
  if (g_pPortManager.load() != nullptr) return QERNMGR_SUCCESS;
  CQERNSMgrPort* pPort = CQERNSMgrPort::GetInstance();
  if (pPort == nullptr)
    return Refuse(QERNMGR_ERR_FAILED, "no memory for the port manager");
  g_pPortManager.store(pPort);
  if (pPort->Init() != QERNMGR_SUCCESS) {
    g_pPortManager.store(nullptr);
    CQERNSMgrPort::DestroyInstance();
    return Refuse(QERNMGR_ERR_FAILED, "the library's threads cannot start");
  }
  return QERNMGR_SUCCESS;
}

}  // namespace

extern "C" {

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Init(const char* pLogPath) {
  CLogBatchScope logBatch;
  ClearLastFailure();
  try {
    return Finish(InitLibrary(pLogPath));
  } catch (...) {
    return Refuse(QERNMGR_ERR_FAILED, "internal error");
  }
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Release(void) {
  CLogBatchScope logBatch;
  ClearLastFailure();
  try {
    // From a callback it would wait for its own thread: refused, nothing
    // released.
    if (CQERNSMgrPort::IsInsideCallback()) {
      LogWrite("QERNMGR_Release called from a callback: refused");
      return Refuse(QERNMGR_ERR_FAILED,
                    "QERNMGR_Release called from a callback: refused");
    }
    CQERNSMgrPort* pPort = g_pPortManager.load();
    if (pPort == nullptr) return QERNMGR_SUCCESS;
    pPort->Release();
    g_pPortManager.store(nullptr);
    CQERNSMgrPort::DestroyInstance();
  } catch (...) {
  }
  ClearLastFailure();
  return QERNMGR_SUCCESS;
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_RegisterCommDataReadCallback(
    PFN_COMMDATAREAD pfnCommDataRead, int32_t lPort) {
  ClearLastFailure();
  if (pfnCommDataRead == nullptr || lPort < 0)
    return Refuse(QERNMGR_ERR_PARAM,
                  "invalid argument: null callback or negative port");
  return WithPortManager([&](CQERNSMgrPort* p) {
    return p->RegisterCommDataReadCallback(lPort, pfnCommDataRead);
  });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_UnRegisterCommDataReadCallback(
    PFN_COMMDATAREAD pfnCommDataRead, int32_t lPort) {
  ClearLastFailure();
  if (pfnCommDataRead == nullptr || lPort < 0)
    return Refuse(QERNMGR_ERR_PARAM,
                  "invalid argument: null callback or negative port");
  return WithPortManager([&](CQERNSMgrPort* p) {
    return p->UnregisterCommDataReadCallback(lPort, pfnCommDataRead);
  });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_RegisterDeviceStateProcessCallback(
    PFN_DEVSTATEPROCESS pfnDevStateProcess) {
  ClearLastFailure();
  if (pfnDevStateProcess == nullptr)
    return Refuse(QERNMGR_ERR_PARAM, "invalid argument: null callback");
  return WithPortManager([&](CQERNSMgrPort* p) {
    return p->RegisterDeviceStateProcessCallback(pfnDevStateProcess);
  });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_UnRegisterDeviceStateProcessCallback(
    PFN_DEVSTATEPROCESS pfnDevStateProcess) {
  ClearLastFailure();
  if (pfnDevStateProcess == nullptr)
    return Refuse(QERNMGR_ERR_PARAM, "invalid argument: null callback");
  return WithPortManager([&](CQERNSMgrPort* p) {
    return p->UnregisterDeviceStateProcessCallback(pfnDevStateProcess);
  });
}

QERNMGR_API int32_t QERNMGR_CALL
QERNMGR_EnumeratePortInfo(QERN_PORT_INFO* pPortInfo) {
  ClearLastFailure();
  if (pPortInfo == nullptr)
    return Refuse(QERNMGR_ERR_PARAM, "invalid argument: null port list");
  return WithPortManager(
      [&](CQERNSMgrPort* p) { return p->EnumeratePortInfo(pPortInfo); });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_GetPortState(int32_t lPort) {
  ClearLastFailure();
  const int32_t lChecked = CheckPort(lPort);
  if (lChecked != QERNMGR_SUCCESS) return lChecked;
  return WithPortManager(
      [&](CQERNSMgrPort* p) { return p->GetPortState(lPort); },
      QERNMGR_PORT_FREE);
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Open(int32_t lPort) {
  ClearLastFailure();
  const int32_t lChecked = CheckPort(lPort);
  if (lChecked != QERNMGR_SUCCESS) return lChecked;
  return WithPortManager([&](CQERNSMgrPort* p) { return p->Open(lPort); });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Close(int32_t lPort) {
  ClearLastFailure();
  const int32_t lChecked = CheckPort(lPort);
  if (lChecked != QERNMGR_SUCCESS) return lChecked;
  return WithPortManager([&](CQERNSMgrPort* p) { return p->Close(lPort); });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Write(int32_t lPort, const char* pData,
                                               int32_t lLen,
                                               int32_t lMilliseconds,
                                               int32_t* plSendResult) {
  ClearLastFailure();
  if (pData == nullptr || lLen < 1)
    return Refuse(QERNMGR_ERR_PARAM,
                  "invalid argument: null data or length below 1");
  const int32_t lChecked = CheckPort(lPort);
  if (lChecked != QERNMGR_SUCCESS) return lChecked;
  return WithPortManager([&](CQERNSMgrPort* p) {
    return p->Write(lPort, pData, lLen, lMilliseconds, DATA_TYPE_AT,
                    plSendResult);
  });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_GetLastFailure(char* pText,
                                                        int32_t lSize) {
  CopyLastFailureText(pText, lSize);
  return LastFailureWhy();
}

}  // extern "C"
