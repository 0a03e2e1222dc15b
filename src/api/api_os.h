// The few OS facilities the exported layer needs.
#pragma once

#include <string>

// The process's current directory ("" when it cannot be had or does not fit
// in 260 bytes).
std::string GetCurDir();

// True when a file or directory of that name exists.
bool PathExists(const std::string& strPath);

// The relative path as the platform spells it (Windows: every "/" becomes
// "\"; elsewhere unchanged).
std::string NativeSlashes(const std::string& strPath);
