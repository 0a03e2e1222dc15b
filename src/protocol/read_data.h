// One message received from the pipe.
#pragma once

#include <cstdint>

struct S_READ_DATA {
  char* pBuffer = nullptr;  // exactly lLength bytes, no terminator added
  int32_t lLength = 0;      // at least 1

  S_READ_DATA() = default;
  S_READ_DATA(const S_READ_DATA&) = delete;
  S_READ_DATA& operator=(const S_READ_DATA&) = delete;
  // Releasing the record releases its array.
  ~S_READ_DATA() { delete[] pBuffer; }
};
