// The DLL's VERSIONINFO as Windows reads it for the file's properties:
// file and product version, numbers and texts, equal to the header's.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "QERNSMgrVersion.h"

namespace {

// The build machine's path of the DLL as Wine serves it (drive Z:).
std::string DllPath() {
  // QERN_BUILT_LIBRARY must be an absolute path with forward slashes: "/build/x.dll" becomes
  // "Z:\build\x.dll".
  std::string path = "Z:" + std::string(QERN_BUILT_LIBRARY);
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Looks in one fixed string table of the version block; a text stored only under another table
// counts as missing.
std::string StringValue(const std::vector<char>& info, const char* szName) {
  const std::string query =
      std::string("\\StringFileInfo\\040904B0\\") + szName;
  char* pValue = nullptr;
  UINT uLen = 0;
  if (!VerQueryValueA(info.data(), query.c_str(),
                      reinterpret_cast<void**>(&pValue), &uLen) ||
      pValue == nullptr) {
    // This text differs from the expected values, so an absent entry fails the comparison and is
    // named in its output.
    return "(missing)";
  }
  // pValue points into the info buffer, so the text is copied out before returning.
  return std::string(pValue);
}

TEST(VersionResource, FileAndProductVersionAreTheLibrarys) {
  const std::string path = DllPath();
  DWORD dwHandle = 0;
  const DWORD dwSize = GetFileVersionInfoSizeA(path.c_str(), &dwHandle);
  // A size of 0 means the call failed, for instance because the file has no version resource.
  ASSERT_GT(dwSize, 0u) << path << ": error " << GetLastError();
  std::vector<char> info(dwSize);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, dwSize, info.data()));

  VS_FIXEDFILEINFO* pFixed = nullptr;
  UINT uLen = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\",
                             reinterpret_cast<void**>(&pFixed), &uLen));
  ASSERT_NE(pFixed, nullptr);
  // MAKELONG takes the low word first: version 1.2.3 gives 0x00010002 here and 0x00030000 for the
  // lower half.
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
