// The DLL's VERSIONINFO as Windows reads it for the file's properties:
// file and product version, numbers and texts, equal to the header's.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "QERNSMgrVersion.h"

namespace {

// version.dll is loaded at run time: the test programs import only the
// DLLs every image of this project may import.
struct VersionApi {
  using SizeFn = DWORD(WINAPI*)(LPCSTR, LPDWORD);
  using InfoFn = BOOL(WINAPI*)(LPCSTR, DWORD, DWORD, LPVOID);
  using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCSTR, LPVOID*, PUINT);
  HMODULE hModule = LoadLibraryA("version.dll");
  SizeFn pfnSize = reinterpret_cast<SizeFn>(reinterpret_cast<void*>(
      GetProcAddress(hModule, "GetFileVersionInfoSizeA")));
  InfoFn pfnInfo = reinterpret_cast<InfoFn>(
      reinterpret_cast<void*>(GetProcAddress(hModule, "GetFileVersionInfoA")));
  QueryFn pfnQuery = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(hModule, "VerQueryValueA")));
  bool Ok() const { return pfnSize && pfnInfo && pfnQuery; }
};

const VersionApi& Api() {
  static const VersionApi s_api;
  return s_api;
}

// The build machine's path of the DLL as Wine serves it (drive Z:).
std::string DllPath() {
  std::string path = "Z:" + std::string(QERN_BUILT_LIBRARY);
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string StringValue(const std::vector<char>& info, const char* szName) {
  const std::string query =
      std::string("\\StringFileInfo\\040904B0\\") + szName;
  char* pValue = nullptr;
  UINT uLen = 0;
  if (!Api().pfnQuery(info.data(), query.c_str(),
                      reinterpret_cast<void**>(&pValue), &uLen) ||
      pValue == nullptr) {
    return "(missing)";
  }
  return std::string(pValue);
}

TEST(VersionResource, FileAndProductVersionAreTheLibrarys) {
  ASSERT_TRUE(Api().Ok()) << "version.dll: error " << GetLastError();
  const std::string path = DllPath();
  DWORD dwHandle = 0;
  const DWORD dwSize = Api().pfnSize(path.c_str(), &dwHandle);
  ASSERT_GT(dwSize, 0u) << path << ": error " << GetLastError();
  std::vector<char> info(dwSize);
  ASSERT_TRUE(Api().pfnInfo(path.c_str(), 0, dwSize, info.data()));

  VS_FIXEDFILEINFO* pFixed = nullptr;
  UINT uLen = 0;
  ASSERT_TRUE(Api().pfnQuery(info.data(), "\\",
                             reinterpret_cast<void**>(&pFixed), &uLen));
  ASSERT_NE(pFixed, nullptr);
  const DWORD dwMs = MAKELONG(QERNMGR_VERSION_MINOR, QERNMGR_VERSION_MAJOR);
  const DWORD dwLs = MAKELONG(0, QERNMGR_VERSION_PATCH);
  EXPECT_EQ(pFixed->dwFileVersionMS, dwMs);
  EXPECT_EQ(pFixed->dwFileVersionLS, dwLs);
  EXPECT_EQ(pFixed->dwProductVersionMS, dwMs);
  EXPECT_EQ(pFixed->dwProductVersionLS, dwLs);
  EXPECT_EQ(pFixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  EXPECT_EQ(StringValue(info, "FileVersion"), QERNMGR_VERSION_STRING);
  EXPECT_EQ(StringValue(info, "ProductVersion"), QERNMGR_VERSION_STRING);
  EXPECT_EQ(StringValue(info, "OriginalFilename"), "QERNSMgr.dll");
}

}  // namespace
