// Feeds arbitrary bytes to the port-list decoder as an ENUMERATE answer.
// The record is allocated exactly, so ASan reports any write outside it,
// and the input is copied to an exact-size buffer so any over-read shows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "port/enum_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t lSize) {
  if (lSize > 4096) return 0;
  std::vector<char> answer(pData, pData + lSize);
  std::unique_ptr<QERN_PORT_INFO> pInfo(new QERN_PORT_INFO());
  const int32_t lResult =
      DecodePortInfo(answer.empty() ? nullptr : answer.data(),
                     static_cast<int32_t>(lSize), pInfo.get());
  const unsigned char* pBytes =
      reinterpret_cast<const unsigned char*>(pInfo.get());
  if (lResult != QERNMGR_SUCCESS) {
    // A refused answer leaves nothing behind.
    for (size_t i = 0; i < sizeof(QERN_PORT_INFO); ++i) {
      if (pBytes[i] != 0) std::abort();
    }
  }
  for (const QERN_PORT_ENTRY& entry : pInfo->entries) {
    for (unsigned char b : entry.abReserved) {
      if (b != 0) std::abort();
    }
  }
  return 0;
}
