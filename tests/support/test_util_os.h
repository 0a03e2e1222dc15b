// The two platform services the test helpers need.
#pragma once

#include <string>

namespace qern_test {

unsigned long CurrentProcessId();

// Sets (or, for an empty value, removes) an environment variable of this
// process.
void SetEnvironment(const char* szName, const std::string& value);

}  // namespace qern_test
