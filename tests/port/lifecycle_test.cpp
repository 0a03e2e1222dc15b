// The library's life against the scripted peer: connect, reconnect,
// farewell, release, and repeated init/release cycles.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "port/qernsmgr_port.h"
#include "protocol/data_node.h"

namespace qern_port_test {
namespace {

using std::chrono::steady_clock;

class Lifecycle : public LibraryTest {
 protected:
  // Records each farewell frame the server receives until the client goes.
  std::vector<qern_test::ReceivedFrame> FramesUntilClosed() {
    std::vector<qern_test::ReceivedFrame> frames;
    while (auto frame = m_pServer->ReceiveFrame(2000)) frames.push_back(*frame);
    return frames;
  }
  int CountStates(int lCallback, int32_t lState) {
    int lCount = 0;
    for (const CallRecord& r : Recorder::Get().Snapshot()) {
      lCount += r.lCallback == lCallback && r.lState == lState;
    }
    return lCount;
  }
};

TEST_F(Lifecycle, InitConnectsOnceAndReleaseSendsNoFarewellWithoutRequests) {
  InitConnected();
  EXPECT_EQ(m_pPeer->ConnectionCount(), 1);
  const auto start = steady_clock::now();
  EXPECT_EQ(QERNMGR_Release(), QERNMGR_SUCCESS);
  EXPECT_LT(qern_test::ElapsedMs(start), 1500);
  EXPECT_FALSE(m_pServer->Receive(200)) << "nothing is sent without OPEN/CLOSE";
  EXPECT_TRUE(m_pServer->WaitClosed(2000));
  EXPECT_EQ(QERNMGR_Release(), QERNMGR_SUCCESS);
  EXPECT_EQ(QERNMGR_Open(1), QERNMGR_ERR_NOT_INIT);
}

TEST_F(Lifecycle, ReleaseSendsTheFarewellTwiceForTheLastOpenedOrClosedPort) {
  struct Case {
    std::vector<std::pair<const char*, int32_t>> requests;
    int32_t lFarewellPort;
  };
  const Case cases[] = {{{{"OPEN", 3}}, 3}, {{{"OPEN", 3}, {"CLOSE", 5}}, 5}};
  for (const Case& c : cases) {
    const int lFarewellLinesBefore =
        LogCount("Release.CONTROL_COMMAND_CLIENT_DISCONNECT");
    InitConnected();
    for (const auto& request : c.requests) {
      auto answer = AnswerAsync("SUCCEED");
      const int32_t lResult = std::string(request.first) == "OPEN"
                                  ? QERNMGR_Open(request.second)
                                  : QERNMGR_Close(request.second);
      EXPECT_EQ(lResult, QERNMGR_SUCCESS);
      EXPECT_EQ(answer.get().payload, request.first);
    }
    EXPECT_EQ(QERNMGR_Release(), QERNMGR_SUCCESS);
    const std::vector<qern_test::ReceivedFrame> frames = FramesUntilClosed();
    ASSERT_EQ(frames.size(), 2u);
    for (const qern_test::ReceivedFrame& frame : frames) {
      EXPECT_EQ(frame.payload, "CLIENT_DISCONNECT");
      EXPECT_EQ(frame.header.lPort, c.lFarewellPort);
      EXPECT_EQ(frame.header.lCommandType, COMMAND_TYPE_CONTROL);
      EXPECT_EQ(frame.header.lSize, 17);
    }
    EXPECT_EQ(LogCount("Release.CONTROL_COMMAND_CLIENT_DISCONNECT"),
              lFarewellLinesBefore + 2);
    m_pServer.reset();
    m_pPeer.reset();
  }
}

TEST_F(Lifecycle, ServerLossIsReportedOnceAndTheReconnectionOnce) {
  InitConnected();
  ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(0)),
            20000);
  ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(1)),
            20000);

  m_pPeer->StopListening();
  m_pServer->Drop();
  ASSERT_TRUE(Recorder::Get().WaitCount(2)) << "20201 for both callbacks";
  // A callback registered while the connection is down sees the insert only.
  ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(2)),
            20000);
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  const int lFailures = LogCount("ReConnect To Server failed.");
  EXPECT_GE(lFailures, 2);
  EXPECT_LE(lFailures, 4) << "about one attempt a second";

  ASSERT_TRUE(m_pPeer->Listen());
  m_pServer = m_pPeer->Accept(4000);
  ASSERT_TRUE(m_pServer) << "the library came back";
  ASSERT_TRUE(Recorder::Get().WaitCount(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(CountStates(n, QERNMGR_DEV_STATE_PULLOUT), 1) << n;
    EXPECT_EQ(CountStates(n, QERNMGR_DEV_STATE_INSERT), 1) << n;
  }
  EXPECT_EQ(CountStates(2, QERNMGR_DEV_STATE_PULLOUT), 0);
  EXPECT_EQ(CountStates(2, QERNMGR_DEV_STATE_INSERT), 1);
  EXPECT_EQ(LogCount("ReConnect To Server ok."), 1);
  // The insert comes after the log line that announces the reconnection.
  EXPECT_EQ(Recorder::Get().Snapshot().size(), 5u);
}

TEST_F(Lifecycle, InitWithoutAServerSucceedsAndConnectsLater) {
  Init();
  EXPECT_TRUE(LogContains("connect To Server failed."));
  // The reconnect thread's first pass reports the loss to the callbacks
  // registered by then; this one comes after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(0)),
            20000);
  StartPeer();
  m_pServer = m_pPeer->Accept(4000);
  ASSERT_TRUE(m_pServer);
  ASSERT_TRUE(Recorder::Get().WaitCount(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<CallRecord> calls = Recorder::Get().Snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].lState, QERNMGR_DEV_STATE_INSERT);
}

TEST_F(Lifecycle, ASecondInitMovesTheLogAndKeepsTheOneConnection) {
  InitConnected();
  qern_test::TempDir otherDir("log2");
  EXPECT_EQ(QERNMGR_Init(otherDir.Path().c_str()), QERNMGR_SUCCESS);
  EXPECT_FALSE(m_pPeer->Accept(500)) << "no second connection";
  EXPECT_EQ(m_pPeer->ConnectionCount(), 1);
  ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(0)),
            20000);
  EXPECT_FALSE(qern_test::ReadLines(otherDir.File("QERNSMgr.log")).empty());
  EXPECT_EQ(LogCount("RegisterDeviceStateProcessCallback"), 0)
      << "lines after the move go to the new file";
  QERNMGR_Release();
}

TEST_F(Lifecycle, NoCallbackSurvivesAReleaseAndNewInit) {
  InitConnected();
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(0), 1), 20000);
  ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(1)),
            20000);
  QERNMGR_Release();
  m_pServer.reset();
  Init();
  m_pServer = m_pPeer->Accept(4000);
  ASSERT_TRUE(m_pServer);
  // Registered after Release: called after any slot left from before it.
  WatchStateNotices();
  ASSERT_TRUE(
      m_pServer->SendFrame(1, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "x"));
  ASSERT_TRUE(m_pServer->SendFrame(0, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                                   "INSERT"));
  ASSERT_TRUE(WaitForStateNotice(QERNMGR_DEV_STATE_INSERT));
  EXPECT_TRUE(Recorder::Get().Snapshot().empty());
}

TEST_F(Lifecycle, ReleaseIsPromptWhileTheReconnectThreadWaitsForABusyPipe) {
  Init();  // no server yet: the reconnect thread keeps trying
  qern_test::PeerOptions busy;
  busy.bAllBusy = true;
  qern_test::ScriptedPeer peer(QERN_PIPE_NAME, busy);
  // Let the reconnect thread run into the busy wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto start = steady_clock::now();
  EXPECT_EQ(QERNMGR_Release(), QERNMGR_SUCCESS);
  EXPECT_LT(qern_test::ElapsedMs(start), 1500);
}

TEST_F(Lifecycle, ReleaseIsPromptWhileADeviceStateCallbackRuns) {
  InitConnected();
  ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(0)),
            20000);
  // The callback makes a request of its own from the reader thread: it waits
  // for an answer that never comes (up to 3 s).
  Recorder::Get().SetHook([](const CallRecord&) { QERNMGR_GetPortState(1); });
  ASSERT_TRUE(m_pServer->SendFrame(0, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                                   "INSERT"));
  ASSERT_TRUE(Recorder::Get().WaitCount(1));
  Recorder::Get().SetHook(nullptr);
  const auto start = steady_clock::now();
  EXPECT_EQ(QERNMGR_Release(), QERNMGR_SUCCESS);
  // The release waits for the callback (it must not free what the callback's
  // thread comes back to), and no longer.
  EXPECT_LT(qern_test::ElapsedMs(start), 6000);
}

TEST_F(Lifecycle, ReleaseWaitsForACallbackOnTheReconnectThreadToReturn) {
  InitConnected();
  ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(0)),
            20000);
  // The loss is reported on the reconnect thread; the callback then blocks
  // outside the library, where no forced end can reach it.
  static std::atomic<bool> s_bCallbackDone;
  s_bCallbackDone = false;
  Recorder::Get().SetHook([](const CallRecord&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    s_bCallbackDone = true;
  });
  m_pPeer->StopListening();
  m_pServer->Drop();
  ASSERT_TRUE(Recorder::Get().WaitCount(1));
  EXPECT_EQ(QERNMGR_Release(), QERNMGR_SUCCESS);
  EXPECT_TRUE(s_bCallbackDone)
      << "nothing may be freed under a running callback";
  Recorder::Get().SetHook(nullptr);
}

}  // namespace
}  // namespace qern_port_test
