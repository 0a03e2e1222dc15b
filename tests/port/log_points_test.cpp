// When the library's log lines reach the file: each thread collects its
// lines and writes them before it calls into the application, before it
// waits, when an exported function returns and when it ends. What a crash
// in a callback would leave behind is what the callback finds in the file.
// And data shown in the log can never make a line of its own.
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "protocol/data_node.h"

namespace qern_port_test {
namespace {

constexpr int32_t kPort = 3;

class LogPoints : public LibraryTest {
 protected:
  void SetUp() override { InitConnected(); }
};

TEST_F(LogPoints, EveryEarlierLineIsInTheFileWhenACallbackRuns) {
  // Inside the callback, on the reader thread: this frame's own lines,
  // logged just before the call, must already be in the file.
  std::vector<int> seenInCallback;
  std::mutex mutex;
  Recorder::Get().SetHook([&](const CallRecord&) {
    const int lBefore = LogCount("A port-command 2");
    std::lock_guard<std::mutex> lock(mutex);
    seenInCallback.push_back(lBefore);
  });
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(0), kPort),
            QERNMGR_SUCCESS);
  constexpr int kFrames = 20;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(m_pServer->SendFrame(kPort, COMMAND_TYPE_PORT_DATA,
                                     DATA_TYPE_AT,
                                     "frame " + std::to_string(i)));
  }
  ASSERT_TRUE(Recorder::Get().WaitCount(kFrames));
  // The reader then waits for the server: what it logged after the last
  // callback reaches the file without any further traffic.
  EXPECT_TRUE(qern_test::WaitUntil(
      [&] { return LogCount("A port-command 4") == kFrames; }, 3000));
  Recorder::Get().SetHook(nullptr);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seenInCallback.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_GE(seenInCallback[static_cast<size_t>(i)], i + 1) << "frame " << i;
  }
}

TEST_F(LogPoints, AWaitingRequestsLinesAreInTheFileWhileItWaits) {
  std::future<int32_t> opened =
      std::async(std::launch::async, [] { return QERNMGR_Open(kPort); });
  std::optional<qern_test::ReceivedFrame> request =
      m_pServer->ReceiveFrame(5000);
  ASSERT_TRUE(request.has_value());
  // Open now waits for its answer, which is not sent yet.
  EXPECT_TRUE(qern_test::WaitUntil(
      [&] { return LogCount("Send data : OPEN") == 1; }, 3000));
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(0)),
            std::future_status::timeout);
  ASSERT_TRUE(m_pServer->SendFrame(kPort, COMMAND_TYPE_CONTROL,
                                   DATA_TYPE_CONTROL, "SUCCEED"));
  EXPECT_EQ(opened.get(), QERNMGR_SUCCESS);
  // Returned: the export's last line is in the file.
  EXPECT_EQ(LogCount("CQERNSMgrPort::Open JEVENT_WAIT_OK"), 1);
}

TEST_F(LogPoints, ThreadsEndingInReleaseLeaveTheirLastLines) {
  QERNMGR_Release();
  // Every library thread has written its last lines before Release
  // returned: nothing reaches the file later.
  const std::vector<std::string> atReturn = LogTexts();
  EXPECT_EQ(LogCount("CThreadPool::Task_Thread() one exit"), 3)
      << "the three followers end with this line";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(LogTexts(), atReturn);
}

// A device (or server) that sends line ends and a text shaped like a log
// line gets it shown escaped on the line that shows its data.
TEST_F(LogPoints, DataCannotForgeALogLine) {
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(0), kPort),
            QERNMGR_SUCCESS);
  const std::string strForged =
      "[2011-03-04 05:06:07:089] INFO:ReConnect To Server ok.";
  const std::string strData = "OK\r\n" + strForged + "\r\n\x1b[2J";
  ASSERT_TRUE(m_pServer->SendFrame(kPort, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT,
                                   strData));
  ASSERT_TRUE(Recorder::Get().WaitCount(1));
  EXPECT_EQ(Recorder::Get().Snapshot().back().data, strData)
      << "the data itself is untouched";
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return LogCount("A port-command 4") == 1; }, 3000));
  EXPECT_EQ(
      LogCount("callback Read Data : OK\\r\\n" + strForged + "\\r\\n\\x1B[2J"),
      1);
  for (const std::string& line :
       qern_test::ReadLines(m_logDir.File("QERNSMgr.log"))) {
    EXPECT_NE(line.rfind("[2011-03-04", 0), 0u) << line;
    for (const char c : line) {
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20)
          << "a control character in: " << line;
    }
  }
}

}  // namespace
}  // namespace qern_port_test
