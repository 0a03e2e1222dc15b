// How data bytes are shown in log lines.
#pragma once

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
