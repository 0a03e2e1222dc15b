// The details a server may add to the texts of its port list: after the
// text's terminating NUL, within the text's field, NUL-terminated
// "key=value" texts (an empty text or the field's end ends them).
//   item text:  "/dev/ttyUSB2\0if=02\0holder=1234 picocom\0"
//   first entry's text, when the server cut the list: "Modem\0cut=3,12\0"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qerncli {

struct DetailText {
  std::string text;  // up to the first NUL
  std::vector<std::pair<std::string, std::string>> details;  // in order
  // The value of `key`, "" when absent.
  std::string Get(const std::string& key) const;
};

// Splits a fixed-size text field (NUL-terminated only when shorter).
// Details without their NUL at the field's end, or without "=", are left
// out.
DetailText SplitDetails(const char* field, size_t size);

struct PortDetails {
  std::string path;
  std::string interfaceNumber;  // two hex digits, "" when unknown
  int32_t holderPid = 0;        // 0: no holder known
  std::string holderName;
};

// The item's path and details. The interface comes from "if=NN"; without
// it, from an "-ifNN" in the path (by-id names), else it stays unknown.
PortDetails ParsePortDetails(const char* field, size_t size);

struct ListCut {
  bool cut = false;
  int32_t devices = 0;  // devices left out
  int32_t ports = 0;    // ports left out
};

// The "cut=D,P" detail of an entry's text.
ListCut ParseListCut(const DetailText& entry);

}  // namespace qerncli
