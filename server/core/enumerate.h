// The ENUMERATE answer: entry count, then per entry its text and items, each
// item value1, text, value2; all integers 32-bit little-endian, texts
// without terminator.
//
// An item's text is its tty path; details may follow it inside the text,
// after a zero byte, as zero-terminated "key=value" texts ("if=02",
// "holder=1234 minicom"), so that a reader of C strings sees the path
// alone. When the list had to be cut, the first entry's text carries
// "cut=D,P" the same way after the device name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace commmgr {

// An item's value2.
enum PortUse : int32_t {
  kPortUseFree = 0,
  kPortUseClientOpen = 1,  // open by a client of the daemon
  kPortUseHeld = 2,        // held by another program
};

struct EnumItem {
  int32_t lValue1 = 0;               // port number
  std::string text;                  // tty path
  int32_t lValue2 = 0;               // PortUse
  std::string interfaceNumber = "";  // "02": the USB interface
  std::string holder = "";           // "PID COMM" when held and known
};

struct EnumEntry {
  std::string text;  // device name
  std::vector<EnumItem> items;
};

// The library decodes at most this many bytes of the answer, at most 64
// entries of at most 16 items, 128 bytes of an entry's text and 256 of an
// item's.
constexpr size_t kEnumerateLimit = 2048;
constexpr size_t kEnumerateMaxEntries = 64;
constexpr size_t kEnumerateMaxItems = 16;
constexpr size_t kEntryTextRoom = 128;
constexpr size_t kItemTextRoom = 256;

struct EnumerateResult {
  std::string payload;
  size_t droppedEntries = 0;  // entries left out entirely
  size_t droppedItems = 0;    // items left out (of kept or dropped entries)
};

// Encodes the entries in order (the caller orders them by first port, so
// a device keeps its place while it is present). What does not fit is cut
// at the end, and where the cut falls depends only on the names, paths and
// interface numbers, never on which ports are open or held: the first
// item that does not fit and everything after it are left out, an entry
// none of whose items fit is left out whole (except the first, which then
// stays to carry the note), items beyond 16 of an entry are left out, and
// the counts sent describe exactly what is sent. A cut is noted as
// "cut=D,P" in the first entry's text. Holder details go into the room
// left, in order; device names are shortened (at a character boundary) to
// fit the library's 128 bytes with their terminator.
EnumerateResult EncodeEnumerate(const std::vector<EnumEntry>& entries,
                                size_t limit = kEnumerateLimit);

}  // namespace commmgr
