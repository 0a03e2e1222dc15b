// The export table of the built library, read from the image and not from
// our sources: exactly the eleven QERNMGR_ functions, with ordinals 1..11 in
// alphabetical order where the format has ordinals, then the one appended
// after them (ordinal 12), and a call through the table reaches the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "QERNSMgr.h"
#include "exports_table_os.h"

namespace qern_exports_test {
namespace {

const std::vector<std::string> kNames = {
    "QERNMGR_Close",
    "QERNMGR_EnumeratePortInfo",
    "QERNMGR_GetPortState",
    "QERNMGR_Init",
    "QERNMGR_Open",
    "QERNMGR_RegisterCommDataReadCallback",
    "QERNMGR_RegisterDeviceStateProcessCallback",
    "QERNMGR_Release",
    "QERNMGR_UnRegisterCommDataReadCallback",
    "QERNMGR_UnRegisterDeviceStateProcessCallback",
    "QERNMGR_Write",
};
// Appended after the eleven: ordinals 12, ... in this order.
const std::vector<std::string> kAppended = {
    "QERNMGR_GetLastFailure",
};

TEST(ExportTable, TheBuiltLibraryExportsExactlyTheElevenAndTheAppended) {
  ASSERT_TRUE(std::is_sorted(kNames.begin(), kNames.end()));
  std::vector<std::string> all = kNames;
  all.insert(all.end(), kAppended.begin(), kAppended.end());
  BuiltLibrary library(QERN_BUILT_LIBRARY);
  ASSERT_TRUE(library.IsLoaded()) << library.Error();
  for (const std::string& name : all) {
    EXPECT_NE(library.Find(name.c_str()), nullptr) << name;
  }

  std::vector<ExportEntry> entries;
  std::string error;
  ASSERT_TRUE(library.ListExports(&entries, &error)) << error;
  std::sort(entries.begin(), entries.end(),
            [](const ExportEntry& a, const ExportEntry& b) {
              return a.name < b.name;
            });
  std::vector<std::string> names;
  for (const ExportEntry& entry : entries) names.push_back(entry.name);
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted) << "nothing else is exported";

  if (!BuiltLibrary::HasOrdinals()) return;
  const int32_t lCount = static_cast<int32_t>(all.size());
  for (int32_t lOrdinal = 1; lOrdinal <= lCount; ++lOrdinal) {
    const std::string& name = all[lOrdinal - 1];
    EXPECT_NE(library.FindByOrdinal(lOrdinal), nullptr) << lOrdinal;
    EXPECT_EQ(library.FindByOrdinal(lOrdinal), library.Find(name.c_str()))
        << "ordinal " << lOrdinal << " is " << name;
  }
  EXPECT_EQ(library.FindByOrdinal(lCount + 1), nullptr);
}

TEST(ExportTable, CallsThroughTheTableReachTheLibrary) {
  BuiltLibrary library(QERN_BUILT_LIBRARY);
  ASSERT_TRUE(library.IsLoaded()) << library.Error();
  using InitFn = int32_t(QERNMGR_CALL*)(const char*);
  using PortFn = int32_t(QERNMGR_CALL*)(int32_t);
  using ReleaseFn = int32_t(QERNMGR_CALL*)(void);
  auto pInit = reinterpret_cast<InitFn>(library.Find("QERNMGR_Init"));
  auto pOpen = reinterpret_cast<PortFn>(library.Find("QERNMGR_Open"));
  auto pRelease = reinterpret_cast<ReleaseFn>(library.Find("QERNMGR_Release"));
  ASSERT_TRUE(pInit && pOpen && pRelease);
  EXPECT_EQ(pInit(nullptr), QERNMGR_ERR_PARAM);
  EXPECT_EQ(pOpen(-1), QERNMGR_ERR_PARAM);
  EXPECT_EQ(pOpen(0), QERNMGR_ERR_NOT_INIT);
  EXPECT_EQ(pRelease(), QERNMGR_SUCCESS);
}

}  // namespace
}  // namespace qern_exports_test
