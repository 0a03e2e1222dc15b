// The exported functions: argument checks first, then the initialisation
// test, then the one port manager. No exception ever leaves an export.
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
#include "port/qernsmgr_port.h"

namespace {

// Null while not initialised. Init and Release never overlap other calls,
// but other threads read it, so it is atomic.
std::atomic<CQERNSMgrPort*> g_pPortManager{nullptr};

void PrintMessage(const char* szMessage) {
  std::fputs(szMessage, stdout);
  std::fflush(stdout);
}

// Runs fn with the port manager, or returns 20003 when not initialised.
template <class Fn>
int32_t WithPortManager(Fn fn) {
  CLogBatchScope logBatch;
  try {
    CQERNSMgrPort* pPort = g_pPortManager.load();
    if (pPort == nullptr) return QERNMGR_ERR_NOT_INIT;
    return fn(pPort);
  } catch (...) {
    return QERNMGR_ERR_FAILED;
  }
}

int32_t InitLibrary(const char* pLogPath) {
  if (pLogPath == nullptr) {
    PrintMessage("Log path is NULL.\n");
    return QERNMGR_ERR_PARAM;
  }
  if (*pLogPath == '\0') {
    PrintMessage("Log path is empty.\n");
    return QERNMGR_ERR_PARAM;
  }
  if (!PathExists(MakeFullPath(pLogPath))) {
    PrintMessage("Log path is not exist.\n");
    return QERNMGR_ERR_PARAM;
  }
  if (!InitLogFile(pLogPath)) {
    PrintMessage("Initializing log instance failed.\n");
    return QERNMGR_ERR_FAILED;
  }
  if (g_pPortManager.load() != nullptr) return QERNMGR_SUCCESS;
  CQERNSMgrPort* pPort = CQERNSMgrPort::GetInstance();
  if (pPort == nullptr) return QERNMGR_ERR_FAILED;
  g_pPortManager.store(pPort);
  if (pPort->Init() != QERNMGR_SUCCESS) {
    g_pPortManager.store(nullptr);
    CQERNSMgrPort::DestroyInstance();
    return QERNMGR_ERR_FAILED;
  }
  return QERNMGR_SUCCESS;
}

}  // namespace

extern "C" {

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Init(const char* pLogPath) {
  CLogBatchScope logBatch;
  try {
    return InitLibrary(pLogPath);
  } catch (...) {
    return QERNMGR_ERR_FAILED;
  }
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Release(void) {
  CLogBatchScope logBatch;
  try {
    // From a callback it would wait for its own thread: refused, nothing
    // released.
    if (CQERNSMgrPort::IsInsideCallback()) {
      LogWrite("QERNMGR_Release called from a callback: refused");
      return QERNMGR_ERR_FAILED;
    }
    CQERNSMgrPort* pPort = g_pPortManager.load();
    if (pPort == nullptr) return QERNMGR_SUCCESS;
    pPort->Release();
    g_pPortManager.store(nullptr);
    CQERNSMgrPort::DestroyInstance();
  } catch (...) {
  }
  return QERNMGR_SUCCESS;
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_RegisterCommDataReadCallback(
    PFN_COMMDATAREAD pfnCommDataRead, int32_t lPort) {
  if (pfnCommDataRead == nullptr || lPort < 0) return QERNMGR_ERR_PARAM;
  return WithPortManager([&](CQERNSMgrPort* p) {
    return p->RegisterCommDataReadCallback(lPort, pfnCommDataRead);
  });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_UnRegisterCommDataReadCallback(
    PFN_COMMDATAREAD pfnCommDataRead, int32_t lPort) {
  if (pfnCommDataRead == nullptr || lPort < 0) return QERNMGR_ERR_PARAM;
  return WithPortManager([&](CQERNSMgrPort* p) {
    return p->UnregisterCommDataReadCallback(lPort, pfnCommDataRead);
  });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_RegisterDeviceStateProcessCallback(
    PFN_DEVSTATEPROCESS pfnDevStateProcess) {
  if (pfnDevStateProcess == nullptr) return QERNMGR_ERR_PARAM;
  return WithPortManager([&](CQERNSMgrPort* p) {
    return p->RegisterDeviceStateProcessCallback(pfnDevStateProcess);
  });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_UnRegisterDeviceStateProcessCallback(
    PFN_DEVSTATEPROCESS pfnDevStateProcess) {
  if (pfnDevStateProcess == nullptr) return QERNMGR_ERR_PARAM;
  return WithPortManager([&](CQERNSMgrPort* p) {
    return p->UnregisterDeviceStateProcessCallback(pfnDevStateProcess);
  });
}

QERNMGR_API int32_t QERNMGR_CALL
QERNMGR_EnumeratePortInfo(QERN_PORT_INFO* pPortInfo) {
  if (pPortInfo == nullptr) return QERNMGR_ERR_PARAM;
  return WithPortManager(
      [&](CQERNSMgrPort* p) { return p->EnumeratePortInfo(pPortInfo); });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_GetPortState(int32_t lPort) {
  if (lPort < 0) return QERNMGR_ERR_PARAM;
  return WithPortManager(
      [&](CQERNSMgrPort* p) { return p->GetPortState(lPort); });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Open(int32_t lPort) {
  if (lPort < 0) return QERNMGR_ERR_PARAM;
  return WithPortManager([&](CQERNSMgrPort* p) { return p->Open(lPort); });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Close(int32_t lPort) {
  if (lPort < 0) return QERNMGR_ERR_PARAM;
  return WithPortManager([&](CQERNSMgrPort* p) { return p->Close(lPort); });
}

QERNMGR_API int32_t QERNMGR_CALL QERNMGR_Write(int32_t lPort, const char* pData,
                                               int32_t lLen,
                                               int32_t lMilliseconds,
                                               int32_t* plSendResult) {
  if (pData == nullptr || lPort < 0 || lLen < 1) return QERNMGR_ERR_PARAM;
  return WithPortManager([&](CQERNSMgrPort* p) {
    return p->Write(lPort, pData, lLen, lMilliseconds, DATA_TYPE_AT,
                    plSendResult);
  });
}

}  // extern "C"
