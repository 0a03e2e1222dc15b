// What differs between the targets, besides the plain client.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace qern_bench {

// "Linux x86_64" or "32-bit Windows under Wine".
const char* TargetName();

// The ids of this process's tasks (threads as the kernel sees them); empty
// when they cannot be listed.
std::set<int64_t> ListTasks();

// The path of one of a task's files ("status", "schedstat").
std::string TaskFilePath(int64_t llTask, const char* szFile);

}  // namespace qern_bench
