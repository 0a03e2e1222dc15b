// The few operating-system services the log needs; one implementation file
// per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace qern_log_os {

// Local broken-down time of a count of seconds since 1970, safe for
// concurrent callers. False when the conversion fails.
bool ToLocalTime(int64_t llSeconds, std::tm* pOut);

// Writes the temporary directory, ending in a separator, into pBuffer (of
// nSize bytes, already zeroed). Leaves it empty when there is none or it
// does not fit.
void FetchTempDir(char* pBuffer, size_t nSize);

// The separator put between a directory and a name (the log file's, or
// an application's relative log path).
char PathSeparator();

// Whether a directory's last character already separates it from a name.
bool IsPathSeparator(char c);

// Bytes a text of nLength bytes takes in a file opened in text mode (line
// ends translated where the platform does so).
int64_t StoredSize(const char* pText, size_t nLength);

// Opens szPath as a text stream in szMode ("a+": create or append; "w+":
// create or empty) without following a symbolic link at that name: null
// when it cannot be opened, with *pbLink set when the name is a link.
std::FILE* OpenNoFollow(const char* szPath, const char* szMode, bool* pbLink);

// Writes nLength bytes to the stream and hands them to the system (one
// write where it can); errors are ignored.
void WriteAndFlush(std::FILE* pFile, const char* pText, size_t nLength);

// Whether the stream is a plain file on disk, which the size bound applies
// to. A device (a null device, a terminal) or a pipe is written to but
// never moved aside or emptied.
bool IsPlainFile(std::FILE* pFile);

// Replaces szTo by szFrom; false when it cannot.
bool MoveOver(const char* szFrom, const char* szTo);

}  // namespace qern_log_os
