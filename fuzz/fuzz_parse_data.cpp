// Splits arbitrary bytes as one received pipe message. The log stays
// closed (no path is ever set), so its lines are dropped quickly.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/data_node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > static_cast<size_t>(INT32_MAX)) return 0;
  std::vector<S_DATA_NODE*> vecDataUnit;
  CQERNSMgrDataQueue::ParseData(reinterpret_cast<const char*>(pData),
                                static_cast<int32_t>(nSize), vecDataUnit);
  for (S_DATA_NODE* pNode : vecDataUnit) {
    // Every record must hold its whole payload and the trailing zero.
    if (pNode->pPayload[pNode->lSize] != '\0') __builtin_trap();
    ReleaseDataNode(pNode);
  }
  return 0;
}
