// Compiled as C++98 to C++20 with every warning as an error: the public C
// header is usable from each; from C++17 on also QERNSMgr.hpp.
#include "QERNSMgr.h"
#if __cplusplus >= 201703L
#include "QERNSMgr.hpp"
#endif

const char* qern_header_result_text_cpp(int lResult) {
  return QERNMGR_ResultText(lResult);
}
