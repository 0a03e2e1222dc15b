// Splits a device's byte stream into lines at CR or LF; empty lines (the
// framing around result codes) are dropped.
#pragma once

#include <deque>
#include <string>

namespace qerncli {

class LineSplitter {
 public:
  void Feed(const std::string& bytes);
  // The next complete line; false when none is complete yet.
  bool Next(std::string* line);
  // The incomplete rest (cleared), e.g. a prompt without a line end.
  std::string TakePartial();
  bool HasPartial() const { return !m_partial.empty(); }

 private:
  std::deque<std::string> m_lines;
  std::string m_partial;
};

// The text with control characters and bytes above 126 shown as \xNN, so
// that device output cannot drive the user's terminal.
std::string Printable(const std::string& text);

}  // namespace qerncli
