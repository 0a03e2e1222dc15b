// How data bytes are shown in log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The bytes up to the first zero byte, never more than lLen (nothing for a
// null pointer or a length below 1), with the arguments of credential
// commands (+CPIN=, +CPIN2=, +CPWD=, +CLCK=, +CGAUTH=, any letter case)
// replaced by "###" up to the end of that command line, and control
// characters written as \r, \n and \xNN (two upper-case hex digits), so
// that every line of the log is the library's own; every other byte is
// shown as it is. Only the log text changes; the data itself is never
// touched.
std::string MakeLogText(const char* pData, int32_t lLen);

// MakeLogText for a log line, or nothing while the log is closed: the
// data's text is not made for a line that would be dropped anyway.
std::string LogDataText(const char* pData, int32_t lLen);

// LogDataText for one log line, without a heap buffer for short data (the
// text is built in the object); its text lives as long as the object, so
// use it as a temporary in the LogWrite call.
class CLogDataText {
 public:
  CLogDataText(const char* pData, int32_t lLen);
  CLogDataText(const CLogDataText&) = delete;
  CLogDataText& operator=(const CLogDataText&) = delete;
  const char* c_str() const { return m_pText; }

 private:
  // Data bytes shown from the object's own buffer (an escaped byte takes
  // four characters); longer data takes a std::string.
  static constexpr size_t kShortBytes = 256;
  char m_szShort[4 * kShortBytes + 1];
  std::string m_strLong;
  const char* m_pText;
};
