// The ENUMERATE answer: entry count, then per entry its text and items, each
// item value1, text, value2; all integers 32-bit little-endian, texts
// without terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace commmgr {

struct EnumItem {
  int32_t lValue1 = 0;  // port number
  std::string text;     // tty path
  int32_t lValue2 = 0;  // 1 while a client has the port open
};

struct EnumEntry {
  std::string text;  // device name
  std::vector<EnumItem> items;
};

// The library decodes at most this many bytes of the answer.
constexpr size_t kEnumerateLimit = 2048;

struct EnumerateResult {
  std::string payload;
  size_t droppedEntries = 0;  // entries left out entirely
  size_t droppedItems = 0;    // items left out (of kept or dropped entries)
};

// Encodes the entries in order. What does not fit in `limit` bytes is cut at
// the end: the first item that does not fit and everything after it are left
// out, an entry none of whose items fit is left out whole, and the counts
// sent describe exactly what is sent.
EnumerateResult EncodeEnumerate(const std::vector<EnumEntry>& entries,
                                size_t limit = kEnumerateLimit);

}  // namespace commmgr
