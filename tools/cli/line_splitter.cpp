/*
 * Cuts a byte stream into lines that may span several Feed calls, and escapes text for display.
 */
#include "line_splitter.h"

#include <cstdio>

namespace qerncli {

void LineSplitter::Feed(const std::string& bytes) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      // In CR LF the CR ends the line and the LF finds an empty partial, so "\r\nOK\r\n" gives
      // just "OK".
      if (!m_partial.empty()) m_lines.push_back(std::move(m_partial));
      // A moved-from string has unspecified content, so it is cleared before reuse.
      m_partial.clear();
    } else {
      m_partial += c;
    }
  }
}

bool LineSplitter::Next(std::string* line) {
  if (m_lines.empty()) return false;
  *line = std::move(m_lines.front());
  m_lines.pop_front();
  return true;
}

std::string LineSplitter::TakePartial() {
  std::string rest;
  rest.swap(m_partial);
  return rest;
}

std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 32 && byte < 127) || byte == '\t') {
      out += c;
    } else {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace qerncli
