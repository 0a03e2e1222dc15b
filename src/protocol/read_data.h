// One message received from the pipe.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "protocol/data_node.h"

struct S_READ_DATA {
  char* pBuffer = nullptr;  // exactly lLength bytes, no terminator added
  int32_t lLength = 0;      // at least 1
  // Once split: the frames still to be dispatched, in message order (the
  // record owns them; pBuffer is then released).
  std::vector<DataNodePtr> vecFrames;

  S_READ_DATA() = default;
  S_READ_DATA(const S_READ_DATA&) = delete;
  S_READ_DATA& operator=(const S_READ_DATA&) = delete;
  // Releasing the record releases its array and its frames.
  ~S_READ_DATA() { delete[] pBuffer; }

  // A record holding its own copy of lLength (at least 1) received bytes;
  // null without memory.
  static S_READ_DATA* CopyOf(const char* pBytes, int32_t lLength) {
    S_READ_DATA* pRead = new (std::nothrow) S_READ_DATA;
    if (pRead == nullptr) return nullptr;
    pRead->pBuffer = new (std::nothrow) char[lLength];
    if (pRead->pBuffer == nullptr) {
      delete pRead;
      return nullptr;
    }
    std::memcpy(pRead->pBuffer, pBytes, static_cast<size_t>(lLength));
    pRead->lLength = lLength;
    return pRead;
  }
};
