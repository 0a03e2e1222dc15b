/*
 * Takes snapshots of per-thread kernel counters from the status and schedstat files and compares
 * them. ReadTasks makes one table, WatchIdle makes a pair around a sleep, and Difference and
 * PerThreadText subtract the earlier from the later. A task whose files cannot be read is missing
 * from its table, and the subtractions use only tasks found in both.
 */
#include "task_stats.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "clock.h"

namespace qern_bench {

namespace {

bool ReadFileText(const std::string& path, std::string* pText) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *pText = text.str();
  return true;
}

// The number after "<key>:" in a status text, or -1.
int64_t StatusField(const std::string& text, const std::string& key) {
  // The leading newline ties the key to the start of a line; without it "voluntary_ctxt_switches"
  // would also match inside "nonvoluntary_ctxt_switches".
  const std::string needle = "\n" + key + ":";
  size_t pos = text.find(needle);
  if (pos == std::string::npos) return -1;
  std::istringstream value(text.substr(pos + needle.size(), 32));
  int64_t llValue = -1;
  value >> llValue;
  return llValue;
}

bool ReadTask(int64_t llTask, TaskCounters* pCounters) {
  std::string status, schedstat;
  // A thread can end between the two reads, so either one failing drops the task.
  if (!ReadFileText(TaskFilePath(llTask, "status"), &status) ||
      !ReadFileText(TaskFilePath(llTask, "schedstat"), &schedstat)) {
    return false;
  }
  pCounters->llVoluntarySwitches =
      StatusField(status, "voluntary_ctxt_switches");
  std::istringstream cpu(schedstat);
  // Stays -1 when the file was empty, which the check below turns into a failure.
  pCounters->llCpuNs = -1;
  cpu >> pCounters->llCpuNs;
  return pCounters->llVoluntarySwitches >= 0 && pCounters->llCpuNs >= 0;
}

}  // namespace

TaskTable ReadTasks(const std::set<int64_t>& tasks) {
  TaskTable table;
  for (int64_t llTask : tasks) {
    TaskCounters counters;
    if (ReadTask(llTask, &counters)) table[llTask] = counters;
  }
  return table;
}

std::set<int64_t> NewTasks(const std::set<int64_t>& before,
                           const std::set<int64_t>& now) {
  std::set<int64_t> added;
  for (int64_t llTask : now) {
    if (before.count(llTask) == 0) added.insert(llTask);
  }
  return added;
}

TaskCounters Difference(const TaskTable& before, const TaskTable& after) {
  TaskCounters sum;
  for (const auto& entry : after) {
    auto it = before.find(entry.first);
    // The counters run from the thread's start, so a task without an earlier reading has no usable
    // difference.
    if (it == before.end()) continue;
    sum.llVoluntarySwitches +=
        entry.second.llVoluntarySwitches - it->second.llVoluntarySwitches;
    sum.llCpuNs += entry.second.llCpuNs - it->second.llCpuNs;
  }
  return sum;
}

IdleWindow WatchIdle(const std::set<int64_t>& library,
                     const std::set<int64_t>& reader, int32_t lSeconds) {
  IdleWindow window;
  window.libraryBefore = ReadTasks(library);
  window.readerBefore = ReadTasks(reader);
  // Started after the first readings and read after the last, so dSeconds covers the sleep and the
  // closing readings.
  const Clock::time_point start = Clock::now();
  SleepMs(lSeconds * 1000);
  window.libraryAfter = ReadTasks(library);
  window.readerAfter = ReadTasks(reader);
  window.dSeconds = MsSince(start) / 1000;
  return window;
}

std::string PerThreadText(const TaskTable& before, const TaskTable& after) {
  std::string text = "voluntary switches / CPU ms:";
  for (const auto& entry : after) {
    auto it = before.find(entry.first);
    if (it == before.end()) continue;
    char szTask[64];
    std::snprintf(szTask, sizeof szTask, " %lld/%.1f",
                  static_cast<long long>(entry.second.llVoluntarySwitches -
                                         it->second.llVoluntarySwitches),
                  (entry.second.llCpuNs - it->second.llCpuNs) / 1e6);
    text += szTask;
  }
  if (after.size() != before.size()) {
    text += " (" + std::to_string(before.size() - after.size()) +
            " thread(s) ended in between, not counted)";
  }
  return text;
}

}  // namespace qern_bench
