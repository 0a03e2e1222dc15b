// The short name of a process, for log lines and failure texts.
#pragma once

#include <sys/types.h>

#include <string>

namespace commmgr {

// /proc/<pid>/comm without its line end; "" when it cannot be read.
std::string ReadComm(pid_t pid);

}  // namespace commmgr
