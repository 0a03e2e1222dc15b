// The path whose existence QERNMGR_Init checks before it opens the log.
#pragma once

#include <string>

// A text that is empty or starts with "." is taken relative to the current
// directory; anything else is checked as it stands.
std::string MakeFullPath(const std::string& strText);
