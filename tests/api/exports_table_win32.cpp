/*
 * Loads a DLL and looks up its functions by name or ordinal through GetProcAddress, while
 * ListExports reads the export directory straight from the mapped image. All of them work on the
 * one module handle, which the destructor frees, so addresses obtained from it are valid only
 * during the object's lifetime.
 */
#include <windows.h>

#include <algorithm>

#include "exports_table_os.h"

namespace qern_exports_test {

namespace {
HMODULE Module(void* pHandle) { return static_cast<HMODULE>(pHandle); }

// Cross builds run under Wine, which serves the build machine's root
// directory as drive Z:.
std::string AsDrivePath(const std::string& path) {
  // "/build/x.dll" becomes "Z:\build\x.dll".
  std::string converted = "Z:" + path;
  std::replace(converted.begin(), converted.end(), '/', '\\');
  return converted;
}
}  // namespace

BuiltLibrary::BuiltLibrary(const std::string& path) : m_strPath(path) {
  m_pHandle = LoadLibraryA(path.c_str());
  // The path is tried as given first; only one starting with "/" gets a second try as a drive
  // path. The error reported afterwards belongs to the last attempt.
  if (m_pHandle == nullptr && !path.empty() && path[0] == '/') {
    m_pHandle = LoadLibraryA(AsDrivePath(path).c_str());
  }
  if (m_pHandle == nullptr) {
    m_strError = "LoadLibraryA(" + path + ") failed, error " +
                 std::to_string(GetLastError());
  }
}

BuiltLibrary::~BuiltLibrary() {
  if (m_pHandle != nullptr) FreeLibrary(Module(m_pHandle));
}

void* BuiltLibrary::Find(const char* szName) const {
  if (m_pHandle == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(Module(m_pHandle), szName));
}

void* BuiltLibrary::FindByOrdinal(int32_t lOrdinal) const {
  if (m_pHandle == nullptr) return nullptr;
  // GetProcAddress takes an ordinal in place of a name pointer when the value fits in the low 16
  // bits, which is what MAKEINTRESOURCEA produces.
  return reinterpret_cast<void*>(GetProcAddress(
      Module(m_pHandle), MAKEINTRESOURCEA(static_cast<WORD>(lOrdinal))));
}

bool BuiltLibrary::HasOrdinals() { return true; }

// Walks the export directory of the loaded image: every used address slot
// is one export, named or not.
bool BuiltLibrary::ListExports(std::vector<ExportEntry>* pEntries,
                               std::string* pError) const {
  if (m_pHandle == nullptr) {
    *pError = "not loaded";
    return false;
  }
  // A module handle is the address where the image is mapped, so the image's relative addresses
  // become pointers by adding it.
  const BYTE* pBase = reinterpret_cast<const BYTE*>(m_pHandle);
  const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
  const auto* pNt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir =
      pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0) {
    *pError = "no export directory";
    return false;
  }
  const auto* pExports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
      pBase + dir.VirtualAddress);
  const auto* pFunctions =
      reinterpret_cast<const DWORD*>(pBase + pExports->AddressOfFunctions);
  const auto* pNames =
      reinterpret_cast<const DWORD*>(pBase + pExports->AddressOfNames);
  const auto* pNameOrdinals =
      reinterpret_cast<const WORD*>(pBase + pExports->AddressOfNameOrdinals);
  for (DWORD i = 0; i < pExports->NumberOfFunctions; ++i) {
    // A zero slot is a gap in the ordinal range, not an export.
    if (pFunctions[i] == 0) continue;
    ExportEntry entry{std::string(), static_cast<int32_t>(pExports->Base + i)};
    for (DWORD n = 0; n < pExports->NumberOfNames; ++n) {
      // The name ordinal table holds slot indexes without Base: with Base 1, slot 0 is ordinal 1
      // but is stored here as 0. A slot that no name refers to keeps its empty name.
      if (pNameOrdinals[n] == i) {
        entry.name = reinterpret_cast<const char*>(pBase + pNames[n]);
      }
    }
    pEntries->push_back(entry);
  }
  return true;
}

}  // namespace qern_exports_test
