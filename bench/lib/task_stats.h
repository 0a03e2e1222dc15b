// What the kernel counts for each thread (task) of this process: voluntary
// context switches (a thread that waits and is woken again makes one) and
// the time it spent on a CPU. Linux: /proc/self/task. 32-bit Windows under
// Wine: every Windows thread of a Wine process is a Linux task of that
// process, so the same files are read through Wine's Z: drive.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "bench_os.h"

namespace qern_bench {

struct TaskCounters {
  int64_t llVoluntarySwitches = 0;
  int64_t llCpuNs = 0;  // schedstat: nanoseconds on a CPU
};

// Task id -> counters.
using TaskTable = std::map<int64_t, TaskCounters>;

// The counters of the given tasks; a task that has ended is left out.
TaskTable ReadTasks(const std::set<int64_t>& tasks);

// Elements of `now` that are not in `before`.
std::set<int64_t> NewTasks(const std::set<int64_t>& before,
                           const std::set<int64_t>& now);

// Counters summed over the tasks present in both tables: what the tasks did
// between the two readings.
TaskCounters Difference(const TaskTable& before, const TaskTable& after);

// The counters of two groups of tasks at the start and the end of a window
// of lSeconds in which this thread sleeps.
struct IdleWindow {
  TaskTable libraryBefore, libraryAfter, readerBefore, readerAfter;
  double dSeconds = 0;
};
IdleWindow WatchIdle(const std::set<int64_t>& library,
                     const std::set<int64_t>& reader, int32_t lSeconds);

// What each task did between two readings, "<switches>/<CPU ms>" per task,
// and a word on tasks that ended in between (they are not counted).
std::string PerThreadText(const TaskTable& before, const TaskTable& after);

}  // namespace qern_bench
