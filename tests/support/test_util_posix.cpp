/*
 * Backs the shared helpers with process calls: an empty value removes the variable, so an empty
 * runtime directory clears the setting as well.
 */
#include <stdlib.h>
#include <unistd.h>

#include "test_util.h"
#include "test_util_os.h"

namespace qern_test {

unsigned long CurrentProcessId() {
  return static_cast<unsigned long>(getpid());
}

void SetEnvironment(const char* szName, const std::string& value) {
  if (value.empty()) {
    unsetenv(szName);
  } else {
    setenv(szName, value.c_str(), 1);
  }
}

void SetRuntimeDir(const std::string& dir) {
  SetEnvironment("QERNSMGR_RUNTIME_DIR", dir);
}

}  // namespace qern_test
