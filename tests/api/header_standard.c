/* Compiled as C89, C99 and C11 with every warning as an error: the public
 * header, its result texts and its version numbers are usable from each. */
#include "QERNSMgr.h"

const char* qern_header_result_text(int lResult) {
  return QERNMGR_ResultText(lResult);
}

int qern_header_version_number(void) { return QERNMGR_VERSION_NUMBER; }
