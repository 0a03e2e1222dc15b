// The log's sink on Linux: lines are queued and written to stderr by a
// writer thread, so a stderr nobody reads never stalls the caller; past a
// bounded backlog lines are dropped and counted ("N log lines lost").
// When stderr is the journal (JOURNAL_STREAM) lines get its priority
// prefix instead of a time stamp.
#pragma once

#include "log.h"

namespace commmgr {

// The one writer of the process, installed with SetLogSink on first use.
void UseStderrWriter();

}  // namespace commmgr
