// What the server sends, as the application sees it: port data to the data
// callbacks of that port, notices to the device-state callbacks, answers
// into their slots; and the rules of the two callback tables.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "protocol/data_node.h"

namespace qern_port_test {
namespace {

using qern_test::BuildFrame;

class Dispatch : public LibraryTest {
 protected:
  void SetUp() override { InitConnected(); }

  void SendPortData(int32_t lPort, const std::string& payload) {
    ASSERT_TRUE(m_pServer->SendFrame(lPort, COMMAND_TYPE_PORT_DATA,
                                     DATA_TYPE_AT, payload));
  }
  void SendControl(const std::string& text, int32_t lPort = 0) {
    ASSERT_TRUE(m_pServer->SendFrame(lPort, COMMAND_TYPE_CONTROL,
                                     DATA_TYPE_CONTROL, text));
  }
  // Log lines are written after the callbacks return: wait for them.
  // "A port-command 4" ends the dispatch of one port-data frame.
  void WaitForLog(const std::string& text, int lCount) {
    ASSERT_TRUE(qern_test::WaitUntil([&] { return LogCount(text) >= lCount; },
                                     5000, 10))
        << "waiting for " << lCount << " x \"" << text << "\"";
  }
};

TEST_F(Dispatch, PortDataReachesExactlyTheCallbacksOfItsPortInSlotOrder) {
  // Slots 0..2: port 5 (cb 3), port 6 (cb 7), port 5 (cb 40).
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(3), 5), 20000);
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(7), 6), 20000);
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(40), 5), 20000);
  SendPortData(5, std::string("OK\r\n\0tail", 9));
  WaitForLog("A port-command 4", 1);
  const std::vector<CallRecord> calls = Recorder::Get().Snapshot();
  ASSERT_EQ(CallbackOrder(calls), (std::vector<int>{3, 40}));
  for (const CallRecord& call : calls) {
    EXPECT_EQ(call.data, std::string("OK\r\n\0tail", 9));
    EXPECT_EQ(call.lLen, 9);
    EXPECT_TRUE(call.bZeroAfter) << "one zero byte follows the payload";
  }
  // One log line per call, showing the text only up to the first zero byte.
  int lDataLines = 0;
  for (const std::string& text : LogTexts()) {
    if (text.rfind("callback Read Data : OK", 0) != 0) continue;
    ++lDataLines;
    EXPECT_EQ(text.find("tail"), std::string::npos);
  }
  EXPECT_EQ(lDataLines, 2);
  EXPECT_EQ(LogCount("A port-command 3"), 1);
}

TEST_F(Dispatch, DataStartingWithAZeroByteIsDeliveredWhole) {
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(1), 2), 20000);
  const std::string payload("\0\x01\x02", 3);
  SendPortData(2, payload);
  WaitForLog("A port-command 4", 1);
  ASSERT_EQ(Recorder::Get().Snapshot().size(), 1u);
  EXPECT_EQ(Recorder::Get().Snapshot()[0].data, payload);
  EXPECT_EQ(LogCount("callback Read Data : "), 1);
}

TEST_F(Dispatch, ThreeFramesInOneMessageAreDispatchedInOrder) {
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(1), 2), 20000);
  ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(2)),
            20000);
  const std::string message =
      BuildFrame(2, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "data") +
      BuildFrame(0, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, "INSERT") +
      BuildFrame(2, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "more");
  ASSERT_TRUE(m_pServer->Send(message));
  ASSERT_TRUE(Recorder::Get().WaitCount(3));
  const std::vector<CallRecord> calls = Recorder::Get().Snapshot();
  EXPECT_EQ(CallbackOrder(calls), (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(calls[0].data, "data");
  EXPECT_EQ(calls[1].lState, QERNMGR_DEV_STATE_INSERT);
  EXPECT_EQ(calls[2].data, "more");
}

TEST_F(Dispatch, AMessageWhoseSecondFrameIsBadDispatchesTheFirstOnly) {
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(1), 2), 20000);
  const std::string message =
      BuildFrame(2, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "first") +
      BuildFrame(256, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "bad port") +
      BuildFrame(2, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "third");
  ASSERT_TRUE(m_pServer->Send(message));
  // The whole message is parsed before its first frame is dispatched.
  WaitForLog("A port-command 4", 1);
  EXPECT_TRUE(LogContains("IsDataNote ParseData failed 1"));
  const std::vector<CallRecord> calls = Recorder::Get().Snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, "first");
}

TEST_F(Dispatch, NoticesReachEveryDeviceStateCallback) {
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(n)),
              20000);
  }
  // One message: its frames are dispatched in order (separate messages may
  // be processed by different reader threads at once).
  const std::string message =
      BuildFrame(0, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, "INSERT") +
      BuildFrame(0, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                 std::string("PULLOUT\0junk", 12)) +
      BuildFrame(0, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                 std::string("INSERT\0\0", 8));
  ASSERT_TRUE(m_pServer->Send(message));
  ASSERT_TRUE(Recorder::Get().WaitCount(9));
  const std::vector<CallRecord> calls = Recorder::Get().Snapshot();
  ASSERT_EQ(calls.size(), 9u);
  const int32_t expected[] = {20200, 20201, 20200};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].lCallback, static_cast<int>(i % 3));
    EXPECT_EQ(calls[i].lState, expected[i / 3]);
  }
}

TEST_F(Dispatch, NearMissNoticesAreControlAnswers) {
  ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(0)),
            20000);
  // Each near miss, sent as the answer to a state request, is that
  // request's answer ("any other text"), not a notice.
  const char* const cases[] = {"insert", "INSERT ", "Pullout", "PULLOUT\t"};
  for (const char* szText : cases) {
    auto served = AnswerAsync(szText, 3);
    EXPECT_EQ(QERNMGR_GetPortState(3), QERNMGR_PORT_UNAVAILABLE) << szText;
    EXPECT_EQ(served.get().payload, "GETPORTSTATE");
  }
  EXPECT_TRUE(Recorder::Get().Snapshot().empty());
}

TEST_F(Dispatch, DataTableRules) {
  // The same pair twice uses one slot and is called once per frame.
  EXPECT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(0), 1), 20000);
  EXPECT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(0), 1), 20000);
  // One callback on two ports; unregistering one port keeps the other.
  EXPECT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(0), 2), 20000);
  EXPECT_EQ(QERNMGR_UnRegisterCommDataReadCallback(DataCallback(0), 1), 20000);
  // Unknown pairs unregister silently.
  EXPECT_EQ(QERNMGR_UnRegisterCommDataReadCallback(DataCallback(50), 1), 20000);
  ASSERT_TRUE(m_pServer->Send(
      BuildFrame(1, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "one") +
      BuildFrame(2, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "two")));
  WaitForLog("A port-command 4", 2);
  EXPECT_EQ(LogCount("callback Read Data : one"), 0);
  EXPECT_EQ(LogCount("callback Read Data : two"), 1);

  EXPECT_EQ(QERNMGR_UnRegisterCommDataReadCallback(DataCallback(0), 2), 20000);

  // An empty table filled with 100 pairs, in slot order.
  for (int n = 0; n < 100; ++n) {
    ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(n), 7), 20000)
        << n;
  }
  EXPECT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(100), 7),
            QERNMGR_ERR_TABLE_FULL);
  EXPECT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(5), 7), 20000)
      << "an existing pair is still accepted";
  // Freeing slot 0 lets the next registration take it: it is called first.
  EXPECT_EQ(QERNMGR_UnRegisterCommDataReadCallback(DataCallback(0), 7), 20000);
  EXPECT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(100), 7), 20000);
  Recorder::Get().Clear();
  SendPortData(7, "x");
  ASSERT_TRUE(Recorder::Get().WaitCount(100));
  const std::vector<int> order = CallbackOrder(Recorder::Get().Snapshot());
  ASSERT_EQ(order.size(), 100u);
  EXPECT_EQ(order.front(), 100);
  EXPECT_EQ(order[1], 1);
  EXPECT_EQ(order.back(), 99);
}

TEST_F(Dispatch, DeviceStateTableRules) {
  EXPECT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(0)),
            20000);
  EXPECT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(0)),
            20000);
  EXPECT_EQ(LogCount("RegisterDeviceStateProcessCallback"), 1);
  EXPECT_EQ(QERNMGR_UnRegisterDeviceStateProcessCallback(StateCallback(1)),
            20000);
  EXPECT_EQ(LogCount("UnregisterDeviceStateProcessCallback"), 0);
  EXPECT_EQ(QERNMGR_UnRegisterDeviceStateProcessCallback(StateCallback(0)),
            20000);
  EXPECT_EQ(LogCount("UnregisterDeviceStateProcessCallback"), 1);
  for (int n = 0; n < 100; ++n) {
    ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(n)),
              20000);
  }
  EXPECT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(100)),
            QERNMGR_ERR_TABLE_FULL);
}

// Callbacks that change their own table from inside the call: the dispatch
// loop sees the change for the rest of the same frame.
void QERNMGR_CALL SelfChangingCallback(const char*, int32_t) {
  CallRecord record;
  record.lCallback = 200;
  Recorder::Get().Add(record);
  QERNMGR_UnRegisterCommDataReadCallback(DataCallback(1), 3);
  QERNMGR_RegisterCommDataReadCallback(DataCallback(2), 3);
}

TEST_F(Dispatch, ACallbackMayChangeItsOwnTableDuringTheCall) {
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(SelfChangingCallback, 3),
            20000);
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(1), 3), 20000);
  SendPortData(3, "x");
  ASSERT_TRUE(Recorder::Get().WaitCount(2));
  WaitForLog("A port-command 4", 1);
  EXPECT_EQ(CallbackOrder(Recorder::Get().Snapshot()),
            (std::vector<int>{200, 2}));
  // Slot 1 was emptied before it was reached and then refilled by cb 2 in
  // the same frame; cb 1 never ran.
  EXPECT_EQ(LogCount("callback Read Data : x"), 2);
}

}  // namespace
}  // namespace qern_port_test
