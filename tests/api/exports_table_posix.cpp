/*
 * Loads a shared library with dlopen for lookups by name, and lists its exports separately by
 * running nm on the file at the same path. The handle from the constructor serves Find and is
 * closed by the destructor, so pointers from Find must not be used after the object is gone.
 * ListExports uses only the stored path.
 */
#include <dlfcn.h>

#include <cstdio>
#include <sstream>

#include "exports_table_os.h"

namespace qern_exports_test {

BuiltLibrary::BuiltLibrary(const std::string& path) : m_strPath(path) {
  // RTLD_NOW resolves undefined functions during the load, so a missing one fails here and not at
  // its first call.
  m_pHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_pHandle == nullptr) {
    const char* szError = dlerror();
    m_strError = szError ? szError : "dlopen failed";
  }
}

BuiltLibrary::~BuiltLibrary() {
  if (m_pHandle != nullptr) dlclose(m_pHandle);
}

void* BuiltLibrary::Find(const char* szName) const {
  return m_pHandle ? dlsym(m_pHandle, szName) : nullptr;
}

void* BuiltLibrary::FindByOrdinal(int32_t) const { return nullptr; }

bool BuiltLibrary::HasOrdinals() { return false; }

// Reads the dynamic symbol table with nm: one "<value> <type> <name>[@ver]"
// line per defined symbol; the version nodes (type A) are no exports.
bool BuiltLibrary::ListExports(std::vector<ExportEntry>* pEntries,
                               std::string* pError) const {
  const std::string command =
      std::string(QERN_NM) + " -D --defined-only '" + m_strPath + "'";
  FILE* pPipe = popen(command.c_str(), "r");
  if (pPipe == nullptr) {
    *pError = "cannot run " + command;
    return false;
  }
  std::string output;
  char buffer[512];
  size_t lRead = 0;
  while ((lRead = fread(buffer, 1, sizeof(buffer), pPipe)) > 0) {
    output.append(buffer, lRead);
  }
  const int lStatus = pclose(pPipe);
  if (lStatus != 0) {
    *pError = command + " failed: " + output;
    return false;
  }
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string value, type, name;
    // A line "1139 T Foo@@V1" gives "Foo"; without an "@", find returns npos and substr keeps the
    // whole name.
    if (!(fields >> value >> type >> name) || type == "A") continue;
    pEntries->push_back({name.substr(0, name.find('@')), 0});
  }
  return true;
}

}  // namespace qern_exports_test
