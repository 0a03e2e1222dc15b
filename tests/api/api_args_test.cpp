// The exported layer without a server: argument checks come before the
// initialisation test, Init's messages, and the log-directory check.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "QERNSMgr.h"
#include "api/api_os.h"
#include "api/log_path.h"
#include "log/log_os.h"

// Defined in c_calls.c and compiled as C, so it needs C linkage here for the linker to match the
// name. It returns the number of calls with an unexpected result, so 0 is a pass.
extern "C" int qern_c_call_every_function_uninitialised(void);

namespace {

// These callbacks do nothing because the tests only need a non-null pointer with the right
// signature and calling convention.
void QERNMGR_CALL OnData(const char*, int32_t) {}
void QERNMGR_CALL OnState(int32_t) {}

// One row of the table below. The call is held as a function so that it runs inside the checking
// loop, in row order, and its name labels a failure.
struct Call {
  const char* szName;
  std::function<int32_t()> fn;
  int32_t lExpected;
};

// This needs a process in which no earlier test has left the library initialised, because the
// NOT_INIT rows depend on that state.
TEST(ApiBeforeInit, ArgumentChecksComeBeforeTheInitialisationTest) {
  // Allocated on the heap because the record is large: c_calls.c checks its size as 286980 bytes.
  QERN_PORT_INFO* pInfo = new QERN_PORT_INFO();
  // A marker value. The Write rows pass its address, and the check after the loop shows that none
  // of them changed it.
  int32_t lResult = 12345;
  // The rows pin both sides of each limit. For Open, Close and GetPortState, -1 gives ERR_PARAM
  // and 256 or more gives ERR_BAD_PORT, while 0 and 255 pass the port check and reach NOT_INIT.
  // Registering a data callback has no such upper limit: port 1000 gets as far as NOT_INIT. In
  // Write, a wait of -1 and a null result pointer also pass the argument checks. Release succeeds
  // without Init, even twice.
  const Call calls[] = {
      {"Open(-1)", [] { return QERNMGR_Open(-1); }, QERNMGR_ERR_PARAM},
      {"Open(0)", [] { return QERNMGR_Open(0); }, QERNMGR_ERR_NOT_INIT},
      {"Close(-1)", [] { return QERNMGR_Close(-1); }, QERNMGR_ERR_PARAM},
      {"Close(7)", [] { return QERNMGR_Close(7); }, QERNMGR_ERR_NOT_INIT},
      {"GetPortState(-1)", [] { return QERNMGR_GetPortState(-1); },
       QERNMGR_ERR_PARAM},
      {"GetPortState(255)", [] { return QERNMGR_GetPortState(255); },
       QERNMGR_ERR_NOT_INIT},
      {"GetPortState(1000)", [] { return QERNMGR_GetPortState(1000); },
       QERNMGR_ERR_BAD_PORT},
      {"Open(256)", [] { return QERNMGR_Open(256); }, QERNMGR_ERR_BAD_PORT},
      {"Close(300)", [] { return QERNMGR_Close(300); }, QERNMGR_ERR_BAD_PORT},
      {"Write(port 256)",
       [&] { return QERNMGR_Write(256, "AT\r", 3, 0, &lResult); },
       QERNMGR_ERR_BAD_PORT},
      {"Enumerate(null)", [] { return QERNMGR_EnumeratePortInfo(nullptr); },
       QERNMGR_ERR_PARAM},
      {"Enumerate(rec)", [&] { return QERNMGR_EnumeratePortInfo(pInfo); },
       QERNMGR_ERR_NOT_INIT},
      {"Register(null,-1)",
       [] { return QERNMGR_RegisterCommDataReadCallback(nullptr, -1); },
       QERNMGR_ERR_PARAM},
      {"Register(cb,-1)",
       [] { return QERNMGR_RegisterCommDataReadCallback(OnData, -1); },
       QERNMGR_ERR_PARAM},
      {"Register(cb,1000)",
       [] { return QERNMGR_RegisterCommDataReadCallback(OnData, 1000); },
       QERNMGR_ERR_NOT_INIT},
      {"Unregister(null,1)",
       [] { return QERNMGR_UnRegisterCommDataReadCallback(nullptr, 1); },
       QERNMGR_ERR_PARAM},
      {"Unregister(cb,-2)",
       [] { return QERNMGR_UnRegisterCommDataReadCallback(OnData, -2); },
       QERNMGR_ERR_PARAM},
      {"RegisterState(null)",
       [] { return QERNMGR_RegisterDeviceStateProcessCallback(nullptr); },
       QERNMGR_ERR_PARAM},
      {"RegisterState(cb)",
       [] { return QERNMGR_RegisterDeviceStateProcessCallback(OnState); },
       QERNMGR_ERR_NOT_INIT},
      {"UnregisterState(null)",
       [] { return QERNMGR_UnRegisterDeviceStateProcessCallback(nullptr); },
       QERNMGR_ERR_PARAM},
      {"Write(null data)",
       [&] { return QERNMGR_Write(0, nullptr, 3, 0, &lResult); },
       QERNMGR_ERR_PARAM},
      {"Write(port -1)",
       [&] { return QERNMGR_Write(-1, "AT\r", 3, 0, &lResult); },
       QERNMGR_ERR_PARAM},
      {"Write(len 0)", [&] { return QERNMGR_Write(0, "AT\r", 0, 0, &lResult); },
       QERNMGR_ERR_PARAM},
      {"Write(ms -1)",
       [&] { return QERNMGR_Write(0, "AT\r", 3, -1, &lResult); },
       QERNMGR_ERR_NOT_INIT},
      {"Write(null result)",
       [] { return QERNMGR_Write(0, "AT\r", 3, 0, nullptr); },
       QERNMGR_ERR_NOT_INIT},
      {"Release", [] { return QERNMGR_Release(); }, QERNMGR_SUCCESS},
      {"Release again", [] { return QERNMGR_Release(); }, QERNMGR_SUCCESS},
  };
  // EXPECT_EQ does not leave the test on a failure, so the remaining rows still run and the record
  // is still deleted.
  for (const Call& call : calls) {
    EXPECT_EQ(call.fn(), call.lExpected) << call.szName;
  }
  EXPECT_EQ(lResult, 12345) << "nothing is stored before a write is made";
  delete pInfo;
}

TEST(ApiBeforeInit, TheHeaderWorksFromC) {
  EXPECT_EQ(qern_c_call_every_function_uninitialised(), 0);
}

struct InitCase {
  const char* szPath;  // null: a null pointer
  const char* szMessage;
  int32_t lExpected;
};

// A null path and an empty one get different messages but the same result code, so the printed
// text is what tells them apart.
TEST(ApiInit, RejectedLogDirectoriesPrintTheirMessage) {
  const InitCase cases[] = {
      {nullptr, "Log path is NULL.\n", QERNMGR_ERR_PARAM},
      {"", "Log path is empty.\n", QERNMGR_ERR_PARAM},
      {"/no/such/dir/for/qernsmgr", "Log path is not exist.\n",
       QERNMGR_ERR_PARAM},
      {"./no-such-relative-dir", "Log path is not exist.\n", QERNMGR_ERR_PARAM},
  };
  for (const InitCase& c : cases) {
    // The capture covers the Init call alone. GetCapturedStdout ends it, which must happen before
    // the next round starts a new capture.
    testing::internal::CaptureStdout();
    const int32_t lResult = QERNMGR_Init(c.szPath);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.szMessage)
        << (c.szPath ? c.szPath : "(null)");
    EXPECT_EQ(lResult, c.lExpected);
  }
  // Nothing was initialised by the failures.
  EXPECT_EQ(QERNMGR_Open(0), QERNMGR_ERR_NOT_INIT);
}

// The expected texts are built from the real current directory, so the test does not depend on
// where it is started.
TEST(ApiInit, RelativeDirectoryIsCheckedAgainstTheCurrentDirectory) {
  // Only texts that start with "." (or are empty) are made absolute.
  const std::string strCwd = GetCurDir();
  const char chSep = qern_log_os::PathSeparator();
  ASSERT_FALSE(strCwd.empty());
  EXPECT_EQ(MakeFullPath("/var/log"), "/var/log");
  EXPECT_EQ(MakeFullPath("logs"), "logs");
  EXPECT_EQ(MakeFullPath(""), strCwd + chSep);
  if (chSep == '/') {
    // The "./" is kept and not folded away: from /home/u the result is "/home/u/./logs/".
    EXPECT_EQ(MakeFullPath("./logs/"), strCwd + "/./logs/");
  } else {
    // With the other separator the slashes of the input are converted too: from C:\w the result is
    // "C:\w\.\logs\".
    EXPECT_EQ(MakeFullPath("./logs/"), strCwd + "\\.\\logs\\");
  }
}

}  // namespace
