// Why the last exported call on this thread failed: a cause (one of the
// QERNMGR_WHY_ values) and a text. Thread-local; each export clears it on
// entry and the layer that meets the failure sets it.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/data_node.h"

void ClearLastFailure();
void SetLastFailure(int32_t lWhy, const std::string& strText);
// A refusal or state answer from the server: its text as received, the
// cause read from it (held by a program, open by a client, no such port,
// else QERNMGR_WHY_REFUSED).
void SetFailureFromAnswer(const S_DATA_NODE& answer);
// "no answer from the server within N ms".
void SetTimeoutFailure(uint32_t lWaitMs);

// QERNMGR_WHY_NONE while nothing was set since the last clear.
int32_t LastFailureWhy();
// Copies at most lSize-1 bytes of the text and a NUL (nothing when lSize is
// below 1 or pText is null).
void CopyLastFailureText(char* pText, int32_t lSize);
