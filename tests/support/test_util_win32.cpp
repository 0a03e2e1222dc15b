#include <windows.h>

#include "test_util.h"
#include "test_util_os.h"

namespace qern_test {

unsigned long CurrentProcessId() { return GetCurrentProcessId(); }

void SetEnvironment(const char* szName, const std::string& value) {
  SetEnvironmentVariableA(szName, value.empty() ? nullptr : value.c_str());
}

// Named pipes live in their own namespace; there is no directory to set.
void SetRuntimeDir(const std::string&) {}

}  // namespace qern_test
