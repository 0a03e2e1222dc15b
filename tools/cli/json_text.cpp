/*
 * Builds JSON text by hand: an object opening that carries the format version, and quoted strings
 * made from bytes that need not be UTF-8. The string writer copies a multi-byte sequence whole
 * once the UTF-8 check accepts it and escapes the bytes it refuses, so the result stays valid.
 */
#include "json_text.h"

#include <cstdio>

namespace qerncli {
namespace {

// The length of the valid UTF-8 sequence at `at`, 0 when there is none.
size_t Utf8Length(const std::string& text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                  : lead >= 0xE0                 ? 3
                  : lead >= 0xC2 && lead <= 0xDF ? 2
                                                 : 0;
  // Leads from 0xF5 up fall into the three-byte case above, so they are refused here; continuation
  // bytes, 0xC0 and 0xC1 already have length 0.
  if (lead >= 0xF5 || length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  const unsigned char second = static_cast<unsigned char>(text[at + 1]);
  if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
  if (lead == 0xED && second > 0x9F) return 0;  // surrogate
  if (lead == 0xF0 && second < 0x90) return 0;  // overlong
  if (lead == 0xF4 && second > 0x8F) return 0;  // beyond U+10FFFF
  return length;
}

std::string Escaped(unsigned char c) {
  char code[8];
  std::snprintf(code, sizeof(code), "\\u%04x", c);
  return code;
}

}  // namespace

// The trailing comma obliges the caller to add a key and the closing brace.
std::string JsonObjectStart() {
  return "{\"version\":" + std::to_string(kJsonFormatVersion) + ",";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      size_t length = Utf8Length(text, at);
      if (length == 0) {
        out += Escaped(c);
        ++at;
      } else {
        out.append(text, at, length);
        at += length;
      }
      continue;
    }
    ++at;
    if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7F)
      out += Escaped(c);
    else
      out += static_cast<char>(c);
  }
  return out + "\"";
}

}  // namespace qerncli
