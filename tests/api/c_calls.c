/* Compiled as C: the public header must be usable from C, and every
 * function callable. Before QERNMGR_Init each call has a known result. */
#include <stddef.h>

#include "QERNSMgr.h"

static void QERNMGR_CALL OnData(const char* pData, int32_t lLen) {
  (void)pData;
  (void)lLen;
}

static void QERNMGR_CALL OnState(int32_t lState) { (void)lState; }

/* Returns the number of calls whose result was not the expected one. */
int qern_c_call_every_function_uninitialised(void) {
  static QERN_PORT_INFO info;
  int32_t lSendResult = 0;
  char szWhy[8];
  int lWrong = 0;
  lWrong +=
      QERNMGR_RegisterCommDataReadCallback(OnData, 1) != QERNMGR_ERR_NOT_INIT;
  lWrong +=
      QERNMGR_UnRegisterCommDataReadCallback(OnData, 1) != QERNMGR_ERR_NOT_INIT;
  lWrong += QERNMGR_RegisterDeviceStateProcessCallback(OnState) !=
            QERNMGR_ERR_NOT_INIT;
  lWrong += QERNMGR_UnRegisterDeviceStateProcessCallback(OnState) !=
            QERNMGR_ERR_NOT_INIT;
  lWrong += QERNMGR_EnumeratePortInfo(&info) != QERNMGR_ERR_NOT_INIT;
  lWrong += QERNMGR_GetPortState(0) != QERNMGR_ERR_NOT_INIT;
  lWrong += QERNMGR_Open(0) != QERNMGR_ERR_NOT_INIT;
  lWrong += QERNMGR_Close(0) != QERNMGR_ERR_NOT_INIT;
  lWrong +=
      QERNMGR_Write(0, "AT\r", 3, 0, &lSendResult) != QERNMGR_ERR_NOT_INIT;
  lWrong += QERNMGR_Release() != QERNMGR_SUCCESS;
  lWrong += QERNMGR_GetLastFailure(NULL, 0) != QERNMGR_WHY_NONE;
  lWrong += QERNMGR_Init(NULL) != QERNMGR_ERR_PARAM;
  lWrong += QERNMGR_GetLastFailure(szWhy, 8) != QERNMGR_WHY_OTHER;
  lWrong += szWhy[7] != '\0';
  lWrong += sizeof(QERN_PORT_INFO) != 286980;
  return lWrong;
}
