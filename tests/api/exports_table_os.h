// The built library loaded at run time, and its export table read from the
// image itself (Windows: the PE export directory; Linux: the dynamic symbol
// table).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qern_exports_test {

struct ExportEntry {
  std::string name;  // empty for an export that has an ordinal only
  int32_t lOrdinal;  // 0 where the image format has no ordinals
};

class BuiltLibrary {
 public:
  explicit BuiltLibrary(const std::string& path);
  ~BuiltLibrary();
  BuiltLibrary(const BuiltLibrary&) = delete;
  BuiltLibrary& operator=(const BuiltLibrary&) = delete;

  bool IsLoaded() const { return m_pHandle != nullptr; }
  const std::string& Error() const { return m_strError; }

  void* Find(const char* szName) const;
  // Null where the image format has no ordinals.
  void* FindByOrdinal(int32_t lOrdinal) const;
  static bool HasOrdinals();

  // Every function or object the image makes visible to other programs.
  bool ListExports(std::vector<ExportEntry>* pEntries,
                   std::string* pError) const;

 private:
  std::string m_strPath;
  void* m_pHandle = nullptr;
  std::string m_strError;
};

}  // namespace qern_exports_test
