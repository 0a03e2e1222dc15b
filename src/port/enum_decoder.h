// Decoding of the server's port list (the ENUMERATE answer).
#pragma once

#include <cstdint>

#include "QERNSMgr.h"

// The answer is decoded from a work area of this size; longer answers are
// refused.
constexpr int32_t QERN_ENUM_WORK_AREA = 2048;

// Decodes lSize bytes of an ENUMERATE answer into *pInfo, which the caller
// has zeroed. Every field must lie within the answer: an answer longer than
// the work area, a negative text length, or a count or length that runs past
// the end of the answer makes the whole answer malformed — *pInfo is zeroed
// again and 20002 returned, so an application never sees half a list.
// Counts are stored as sent; at most 64 entries and 16 items per entry are
// filled, the items beyond 16 are passed over so the next entry starts right
// after the last item of the one before. 20000 when well formed.
int32_t DecodePortInfo(const char* pAnswer, int32_t lSize,
                       QERN_PORT_INFO* pInfo);
