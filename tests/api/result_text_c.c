/* QERNMGR_ResultText called from C (the test compares with C++). */
#include "QERNSMgr.h"

const char* qern_c_result_text(int lResult) {
  return QERNMGR_ResultText(lResult);
}
