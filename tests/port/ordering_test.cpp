// Dispatch an application can rely on: per-port and notice order across
// connection drops, nothing lost that the server sent before a drop, a
// callback's own request answered while messages pile up behind it,
// throwing callbacks, and QERNMGR_Release refused from a callback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "protocol/data_node.h"

namespace qern_port_test {
namespace {

using qern_test::BuildFrame;

constexpr int kStateCallback = 10;

std::string DataFrame(int32_t lPort, const std::string& payload) {
  return BuildFrame(lPort, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, payload);
}
std::string Notice(bool bInsert) {
  return BuildFrame(0, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                    bInsert ? "INSERT" : "PULLOUT");
}

class Ordering : public LibraryTest {
 protected:
  void SetUp() override { InitConnected(); }

  int CountState(int32_t lState) {
    int n = 0;
    for (const CallRecord& r : Recorder::Get().Snapshot())
      n += r.lCallback == kStateCallback && r.lState == lState;
    return n;
  }
};

// Three connections in turn; on each the server streams numbered frames
// for three ports, several frames and a notice per message, then drops the
// connection. Every frame arrives once, per port in order; the notices
// arrive in order, each connection's before its loss is reported.
TEST_F(Ordering, StreamingAcrossDropsKeepsOrderAndLosesNothing) {
  for (int32_t lPort = 1; lPort <= 3; ++lPort)
    ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(lPort), lPort),
              20000);
  ASSERT_EQ(
      QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(kStateCallback)),
      20000);
  constexpr int kConnections = 3, kMessages = 40, kFramesPerMessage = 6;
  std::map<int32_t, int> next;  // per port: the next number to send
  std::vector<int32_t> expectedStates;
  bool bInsert = false;
  for (int c = 0; c < kConnections; ++c) {
    if (c > 0) {
      m_pServer = m_pPeer->Accept(5000);
      ASSERT_TRUE(m_pServer) << "no reconnection " << c;
      ASSERT_TRUE(qern_test::WaitUntil(
          [&] { return CountState(QERNMGR_DEV_STATE_INSERT) >= c; }, 5000));
      expectedStates.push_back(QERNMGR_DEV_STATE_INSERT);
    }
    for (int m = 0; m < kMessages; ++m) {
      std::string message;
      for (int f = 0; f < kFramesPerMessage; ++f) {
        const int32_t lPort = 1 + (m + f) % 3;
        message += DataFrame(lPort, std::to_string(next[lPort]++));
      }
      bInsert = !bInsert;
      message += Notice(bInsert);
      expectedStates.push_back(bInsert ? QERNMGR_DEV_STATE_INSERT
                                       : QERNMGR_DEV_STATE_PULLOUT);
      ASSERT_TRUE(m_pServer->Send(message));
    }
    if (c + 1 < kConnections) {
      m_pServer->Drop();
      expectedStates.push_back(QERNMGR_DEV_STATE_PULLOUT);  // the loss
    }
  }
  const size_t lTotal =
      static_cast<size_t>(kConnections) * kMessages * (kFramesPerMessage) +
      expectedStates.size();
  ASSERT_TRUE(Recorder::Get().WaitCount(lTotal, 10000))
      << Recorder::Get().Snapshot().size() << " of " << lTotal;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<CallRecord> calls = Recorder::Get().Snapshot();
  ASSERT_EQ(calls.size(), lTotal) << "no duplicates";
  std::map<int, std::vector<int>> seen;
  std::vector<int32_t> states;
  for (const CallRecord& r : calls) {
    if (r.lCallback == kStateCallback)
      states.push_back(r.lState);
    else
      seen[r.lCallback].push_back(std::stoi(r.data));
  }
  for (int32_t lPort = 1; lPort <= 3; ++lPort) {
    std::vector<int> expected;
    for (int i = 0; i < next[lPort]; ++i) expected.push_back(i);
    EXPECT_EQ(seen[lPort], expected) << "port " << lPort;
  }
  EXPECT_EQ(states, expectedStates);
}

// The server sends 200 frames and closes; the application writes at once.
// The write fails, and still every frame the server had sent is delivered,
// before the loss is reported.
TEST_F(Ordering, AFailedWriteStillDeliversWhatTheServerHadSent) {
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(1), 1), 20000);
  ASSERT_EQ(
      QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(kStateCallback)),
      20000);
  constexpr int kFrames = 200;
  for (int i = 0; i < kFrames; ++i)
    ASSERT_TRUE(m_pServer->Send(DataFrame(1, std::to_string(i))));
  m_pPeer->StopListening();
  m_pServer->Drop();
  int32_t lSendResult = 0;
  EXPECT_EQ(QERNMGR_Write(1, "AT\r", 3, 0, &lSendResult), -1);
  ASSERT_TRUE(Recorder::Get().WaitCount(kFrames + 1, 10000))
      << Recorder::Get().Snapshot().size();
  const std::vector<CallRecord> calls = Recorder::Get().Snapshot();
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(calls[i].lCallback, 1) << i;
    EXPECT_EQ(calls[i].data, std::to_string(i));
  }
  EXPECT_EQ(calls[kFrames].lCallback, kStateCallback);
  EXPECT_EQ(calls[kFrames].lState, QERNMGR_DEV_STATE_PULLOUT);
}

// A gate that callbacks wait at, opened by the test.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool bOpen = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return bOpen; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    bOpen = true;
    cv.notify_all();
  }
};

// What the request-making callback does on its first call.
std::atomic<int> g_lRequestKind{0};
std::promise<int32_t>* g_pRequestResult = nullptr;
std::atomic<bool> g_bRequestDone{false};

void QERNMGR_CALL RequestingCallback(const char*, int32_t) {
  if (g_bRequestDone.exchange(true)) return;
  int32_t lResult = 0;
  switch (g_lRequestKind.load()) {
    case 0:
      lResult = QERNMGR_Write(4, "AT\r", 3, 0, nullptr);
      break;
    case 1:
      lResult = QERNMGR_GetPortState(4);
      break;
    default:
      lResult = QERNMGR_Open(4);
      break;
  }
  g_pRequestResult->set_value(lResult);
}

// A callback makes a request while further messages pile up behind it: the
// reading goes on, so the request gets its own answer (not a time-out).
TEST_F(Ordering, ACallbackThatMakesARequestGetsItsOwnAnswer) {
  struct Case {
    const char* szName;
    int lKind;
    int32_t lAnswerType;
    const char* szAnswer;
    int32_t lExpected;
  };
  const Case cases[] = {
      {"write refused", 0, COMMAND_TYPE_SEND_RESULT, "FAILED", -1},
      {"state", 1, COMMAND_TYPE_CONTROL, "PORTFREE", QERNMGR_PORT_FREE},
      {"open", 2, COMMAND_TYPE_CONTROL, "SUCCEED", QERNMGR_SUCCESS},
  };
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(RequestingCallback, 4), 20000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::promise<int32_t> result;
    g_pRequestResult = &result;
    g_lRequestKind = c.lKind;
    g_bRequestDone = false;
    ASSERT_TRUE(m_pServer->Send(DataFrame(4, "go")));
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(m_pServer->Send(DataFrame(4, "more" + std::to_string(i))));
    auto request = m_pServer->ReceiveFrame(5000);
    ASSERT_TRUE(request);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        m_pServer->SendFrame(4, c.lAnswerType, DATA_TYPE_CONTROL, c.szAnswer));
    std::future<int32_t> done = result.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)),
              std::future_status::ready);
    EXPECT_EQ(done.get(), c.lExpected);
    EXPECT_LT(qern_test::ElapsedMs(start), 900) << "answered, not timed out";
  }
  QERNMGR_UnRegisterCommDataReadCallback(RequestingCallback, 4);
}

Gate* g_pGate = nullptr;
void QERNMGR_CALL BlockingCallback(const char*, int32_t) { g_pGate->Wait(); }

// While a callback blocks with messages behind it, another thread's
// request is answered.
TEST_F(Ordering, ABlockedCallbackDoesNotStarveOtherThreadsRequests) {
  Gate gate;
  g_pGate = &gate;
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(BlockingCallback, 4), 20000);
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(1), 4), 20000);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(m_pServer->Send(DataFrame(4, std::to_string(i))));
  auto served = AnswerAsync("PORTFREE", 4);
  EXPECT_EQ(QERNMGR_GetPortState(4), QERNMGR_PORT_FREE);
  served.get();
  EXPECT_TRUE(Recorder::Get().Snapshot().empty()) << "still blocked";
  gate.Open();
  ASSERT_TRUE(Recorder::Get().WaitCount(4));
  std::vector<std::string> data;
  for (const CallRecord& r : Recorder::Get().Snapshot()) data.push_back(r.data);
  EXPECT_EQ(data, (std::vector<std::string>{"0", "1", "2", "3"}));
}

void QERNMGR_CALL ThrowingDataCallback(const char*, int32_t) {
  throw std::runtime_error("application fault");
}
void QERNMGR_CALL ThrowingStateCallback(int32_t) { throw 42; }

// Throwing callbacks are caught at the library's boundary, one log line per
// throwing call; later callbacks, order and requests go on.
TEST_F(Ordering, ThrowingCallbacksAreCaughtAndTheLibraryGoesOn) {
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(ThrowingDataCallback, 2),
            20000);
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(1), 2), 20000);
  ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(ThrowingStateCallback),
            20000);
  ASSERT_EQ(
      QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(kStateCallback)),
      20000);
  constexpr int kMessages = 12;  // more than the reader threads
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(
        m_pServer->Send(DataFrame(2, std::to_string(i)) + Notice(i % 2 == 0)));
  }
  ASSERT_TRUE(Recorder::Get().WaitCount(2 * kMessages, 5000));
  const std::vector<CallRecord> calls = Recorder::Get().Snapshot();
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(calls[2 * i].data, std::to_string(i));
    EXPECT_EQ(calls[2 * i + 1].lState, i % 2 == 0 ? QERNMGR_DEV_STATE_INSERT
                                                  : QERNMGR_DEV_STATE_PULLOUT);
  }
  int lDataLines = 0, lStateLines = 0;
  for (const std::string& t : LogTexts()) {
    lDataLines += t == "data callback for port 2 threw an exception; ignored";
    lStateLines += t.rfind("device-state callback threw an exception", 0) == 0;
  }
  EXPECT_EQ(lDataLines, kMessages);
  EXPECT_EQ(lStateLines, kMessages);
  auto served = AnswerAsync("PORTNOFOUND", 2);
  EXPECT_EQ(QERNMGR_GetPortState(2), QERNMGR_PORT_NOT_FOUND);
  served.get();
}

std::string* g_pLogDir = nullptr;
std::promise<std::pair<int32_t, int32_t>>* g_pReleaseInit = nullptr;
void QERNMGR_CALL ReleasingCallback(const char*, int32_t) {
  const int32_t lRelease = QERNMGR_Release();
  const int32_t lInit = QERNMGR_Init(g_pLogDir->c_str());
  g_pReleaseInit->set_value({lRelease, lInit});
}

// QERNMGR_Release from a callback returns 20002 at once and releases
// nothing; QERNMGR_Init from a callback keeps working.
TEST_F(Ordering, ReleaseFromACallbackIsRefusedAndNothingIsReleased) {
  std::string logDir = m_logDir.Path();
  g_pLogDir = &logDir;
  std::promise<std::pair<int32_t, int32_t>> result;
  g_pReleaseInit = &result;
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(ReleasingCallback, 6), 20000);
  ASSERT_TRUE(m_pServer->Send(DataFrame(6, "x")));
  std::future<std::pair<int32_t, int32_t>> done = result.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto results = done.get();
  EXPECT_EQ(results.first, QERNMGR_ERR_FAILED);
  EXPECT_EQ(results.second, QERNMGR_SUCCESS);
  EXPECT_EQ(LogCount("QERNMGR_Release called from a callback: refused"), 1);
  QERNMGR_UnRegisterCommDataReadCallback(ReleasingCallback, 6);
  // Still initialised and connected.
  auto served = AnswerAsync("PORTFREE", 6);
  EXPECT_EQ(QERNMGR_GetPortState(6), QERNMGR_PORT_FREE);
  served.get();
}

// With the server away the reader sleeps ("to GetData ,NoData" once per
// lost connection) and the reconnect thread tries about once a second; when
// the server is back, the reader reads the new connection.
TEST_F(Ordering, WhileTheServerIsAwayTheReaderSleepsAndReconnectsOnceASecond) {
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(1), 1), 20000);
  m_pPeer->StopListening();
  m_pServer->Drop();
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return LogContains("ReConnect To Server failed."); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(LogCount("to GetData ,NoData"), 1);
  const int lFailed = LogCount("ReConnect To Server failed.");
  EXPECT_GE(lFailed, 2);
  EXPECT_LE(lFailed, 5);
  ASSERT_TRUE(m_pPeer->Listen());
  m_pServer = m_pPeer->Accept(5000);
  ASSERT_TRUE(m_pServer);
  ASSERT_TRUE(m_pServer->Send(DataFrame(1, "back")));
  ASSERT_TRUE(Recorder::Get().WaitCount(1, 5000));
  EXPECT_EQ(Recorder::Get().Snapshot()[0].data, "back");
  EXPECT_EQ(LogCount("to GetData ,NoData"), 1);
}

}  // namespace
}  // namespace qern_port_test
