// Every answer to its own request: an answer or write result left in its
// slot (late, after its request gave up, or sent unasked) is dropped when
// the next request of that slot starts, with a log line; while a request
// waits, an answer for another port is dropped (logged) and the request
// goes on waiting; its own answer is taken whatever its text.
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "protocol/data_node.h"

namespace qern_port_test {
namespace {

using std::chrono::steady_clock;

const char kDroppedAnswer[] = "CQERNSMgrPort dropped a late control answer: ";
const char kDroppedResult[] = "CQERNSMgrPort dropped a late write result: ";
const char kForeignAnswer[] =
    "CQERNSMgrPort dropped a control answer for port 4 (waiting for port 3)";
const char kForeignResult[] =
    "CQERNSMgrPort dropped a write result for port 4 (waiting for port 3)";

int32_t Write(int32_t lPort, const std::string& data) {
  return QERNMGR_Write(lPort, data.data(), static_cast<int32_t>(data.size()), 0,
                       nullptr);
}

int32_t Enumerate() {
  static QERN_PORT_INFO info;
  return QERNMGR_EnumeratePortInfo(&info);
}

class Pairing : public LibraryTest {
 protected:
  void SetUp() override { InitConnected(); }

  void SendUnasked(int32_t lCommandType, const std::string& text) {
    const int lStored = StoredCount(lCommandType);
    ASSERT_TRUE(m_pServer->SendFrame(
        3, lCommandType,
        lCommandType == COMMAND_TYPE_CONTROL ? DATA_TYPE_CONTROL : DATA_TYPE_AT,
        text));
    ASSERT_TRUE(qern_test::WaitUntil(
        [&] { return StoredCount(lCommandType) > lStored; }, 3000));
  }
  int StoredCount(int32_t lCommandType) const {
    return LogCount(lCommandType == COMMAND_TYPE_CONTROL
                        ? "End COMMAND_TYPE_CONTROL SetEvent"
                        : "A at send result ");
  }
  int DroppedCount(const char* szPrefix) const {
    int lCount = 0;
    for (const std::string& t : LogTexts()) lCount += t.rfind(szPrefix, 0) == 0;
    return lCount;
  }
};

struct Case {
  const char* szName;
  std::function<int32_t()> request;
  int32_t lCommandType;  // of the answer
  std::string stale;     // left in the slot before the request
  std::string own;       // the server's answer to the request
  int32_t lExpected;     // what the request returns with its own answer
};

// Each request kind with an unasked answer already in its slot: the request
// drops it (one log line), sends its frame, and returns by its own answer.
TEST_F(Pairing, AnAnswerLeftInTheSlotIsDroppedByTheNextRequest) {
  const std::vector<Case> cases = {
      {"state", [] { return QERNMGR_GetPortState(3); }, COMMAND_TYPE_CONTROL,
       "PORTFREE", "PORTNOFOUND", QERNMGR_PORT_NOT_FOUND},
      {"open", [] { return QERNMGR_Open(3); }, COMMAND_TYPE_CONTROL, "SUCCEED",
       "FAILED", QERNMGR_ERR_FAILED},
      {"close", [] { return QERNMGR_Close(3); }, COMMAND_TYPE_CONTROL, "FAILED",
       "SUCCEED", QERNMGR_SUCCESS},
      {"enumerate", [] { return Enumerate(); }, COMMAND_TYPE_CONTROL, "SUCCEED",
       Int32(0), QERNMGR_SUCCESS},
      {"write", [] { return Write(3, "AT\r"); }, COMMAND_TYPE_SEND_RESULT,
       "FAILED", "SUCCEED", QERNMGR_SUCCESS},
      {"write refused", [] { return Write(3, "AT\r"); },
       COMMAND_TYPE_SEND_RESULT, "SUCCEED", "FAILED", -1},
  };
  int lDroppedAnswers = 0, lDroppedResults = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    SendUnasked(c.lCommandType, c.stale);
    auto served = AnswerAsync(c.own, 3, 0, c.lCommandType);
    EXPECT_EQ(c.request(), c.lExpected);
    EXPECT_FALSE(served.get().payload.empty()) << "the request went out";
    (c.lCommandType == COMMAND_TYPE_CONTROL ? lDroppedAnswers
                                            : lDroppedResults)++;
    EXPECT_EQ(DroppedCount(kDroppedAnswer), lDroppedAnswers);
    EXPECT_EQ(DroppedCount(kDroppedResult), lDroppedResults);
  }
}

// An answer that arrives while the request waits is its answer, whatever
// its text; nothing is dropped.
TEST_F(Pairing, AnAnswerArrivingWhileARequestWaitsIsTakenWhateverItsText) {
  const std::vector<Case> cases = {
      {"state", [] { return QERNMGR_GetPortState(3); }, COMMAND_TYPE_CONTROL,
       "", "SUCCEED", QERNMGR_PORT_UNAVAILABLE},
      {"open", [] { return QERNMGR_Open(3); }, COMMAND_TYPE_CONTROL, "",
       "PORTFREE", QERNMGR_ERR_FAILED},
      {"write", [] { return Write(3, "x"); }, COMMAND_TYPE_SEND_RESULT, "",
       "PORTFREE", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    auto served = AnswerAsync(c.own, 3, 100, c.lCommandType);
    EXPECT_EQ(c.request(), c.lExpected);
    served.get();
  }
  EXPECT_EQ(DroppedCount(kDroppedAnswer), 0);
  EXPECT_EQ(DroppedCount(kDroppedResult), 0);
}

// A state request gives up; its answer comes late. The next request does
// not take it: it gets its own answer.
TEST_F(Pairing, ALateAnswerNeverServesTheNextRequest) {
  auto start = steady_clock::now();
  std::future<qern_test::ReceivedFrame> unanswered =
      std::async(std::launch::async, [&] {
        auto frame = m_pServer->ReceiveFrame(5000);
        return frame ? *frame : qern_test::ReceivedFrame{};
      });
  EXPECT_EQ(QERNMGR_GetPortState(3), QERNMGR_PORT_STATE_TIMEOUT);
  EXPECT_GE(qern_test::ElapsedMs(start), 2990);
  EXPECT_EQ(unanswered.get().payload, "GETPORTSTATE");
  SendUnasked(COMMAND_TYPE_CONTROL, "PORTFREE");  // the late answer

  auto served = AnswerAsync("FAILED", 3);
  EXPECT_EQ(QERNMGR_Open(3), QERNMGR_ERR_FAILED);
  EXPECT_EQ(served.get().payload, "OPEN");
  served = AnswerAsync("SUCCEED", 3);
  EXPECT_EQ(QERNMGR_Close(3), QERNMGR_SUCCESS);
  EXPECT_EQ(served.get().payload, "CLOSE");
  EXPECT_EQ(DroppedCount(kDroppedAnswer), 1);
}

// The server answers a request for port 3 first with an answer for port 4
// (`foreign`, unless empty), then, 50 ms later, with `own` (unless empty).
std::future<void> AnswerForeignThenOwn(qern_test::PeerClient* pServer,
                                       int32_t lCommandType,
                                       const std::string& foreign,
                                       const std::string& own) {
  return std::async(std::launch::async, [=] {
    auto request = pServer->ReceiveFrame(5000);
    if (!request) return;
    const int32_t lDataType =
        lCommandType == COMMAND_TYPE_CONTROL ? DATA_TYPE_CONTROL : DATA_TYPE_AT;
    pServer->SendFrame(4, lCommandType, lDataType, foreign);
    if (own.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pServer->SendFrame(3, lCommandType, lDataType, own);
  });
}

// The answer for another port comes first: it is dropped with a log line
// and the request returns by its own.
TEST_F(Pairing, AnAnswerForAnotherPortIsDroppedAndTheOwnOneTaken) {
  const std::vector<Case> cases = {
      {"state", [] { return QERNMGR_GetPortState(3); }, COMMAND_TYPE_CONTROL,
       "PORTNOFOUND", "PORTFREE", QERNMGR_PORT_FREE},
      {"open", [] { return QERNMGR_Open(3); }, COMMAND_TYPE_CONTROL, "FAILED",
       "SUCCEED", QERNMGR_SUCCESS},
      {"close", [] { return QERNMGR_Close(3); }, COMMAND_TYPE_CONTROL,
       "SUCCEED", "FAILED", QERNMGR_ERR_FAILED},
      {"write", [] { return Write(3, "AT\r"); }, COMMAND_TYPE_SEND_RESULT,
       "FAILED", "SUCCEED", QERNMGR_SUCCESS},
      {"write refused", [] { return Write(3, "AT\r"); },
       COMMAND_TYPE_SEND_RESULT, "SUCCEED", "FAILED", -1},
  };
  int lAnswers = 0, lResults = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::future<void> served =
        AnswerForeignThenOwn(m_pServer.get(), c.lCommandType, c.stale, c.own);
    EXPECT_EQ(c.request(), c.lExpected);
    served.get();
    (c.lCommandType == COMMAND_TYPE_CONTROL ? lAnswers : lResults)++;
    EXPECT_EQ(LogCount(std::string(kForeignAnswer) + ": " +
                       (c.lCommandType == COMMAND_TYPE_CONTROL ? c.stale : "")),
              c.lCommandType == COMMAND_TYPE_CONTROL ? 1 : 0);
    int lForeignAnswers = 0, lForeignResults = 0;
    for (const std::string& t : LogTexts()) {
      lForeignAnswers += t.rfind(kForeignAnswer, 0) == 0;
      lForeignResults += t.rfind(kForeignResult, 0) == 0;
    }
    EXPECT_EQ(lForeignAnswers, lAnswers);
    EXPECT_EQ(lForeignResults, lResults);
  }
  EXPECT_EQ(DroppedCount(kDroppedAnswer), 0);
  EXPECT_EQ(DroppedCount(kDroppedResult), 0);
}

// Only an answer for another port comes: the request waits its whole
// time-out (a write: 1 s, then success by the time-out rule).
TEST_F(Pairing, AnAnswerForAnotherPortAloneLeavesTheRequestWaiting) {
  struct WaitCase {
    const char* szName;
    std::function<int32_t()> request;
    int32_t lCommandType;
    const char* szForeign;
    int32_t lExpected;
    int lWaitMs;
  };
  const std::vector<WaitCase> cases = {
      {"state", [] { return QERNMGR_GetPortState(3); }, COMMAND_TYPE_CONTROL,
       "PORTFREE", QERNMGR_PORT_STATE_TIMEOUT, 3000},
      {"write", [] { return Write(3, "AT\r"); }, COMMAND_TYPE_SEND_RESULT,
       "FAILED", QERNMGR_SUCCESS, 1000},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.szName);
    std::future<void> served =
        AnswerForeignThenOwn(m_pServer.get(), c.lCommandType, c.szForeign, "");
    const auto start = steady_clock::now();
    EXPECT_EQ(c.request(), c.lExpected);
    EXPECT_GE(qern_test::ElapsedMs(start), c.lWaitMs - 10);
    served.get();
  }
}

// Writes whose true results are SUCCEED (1200 ms late), FAILED, SUCCEED,
// FAILED: the first returns 20000 by the time-out rule, and each later one
// by its own result; the late one is dropped by the second write.
TEST_F(Pairing, ALateWriteResultNeverShiftsThePairing) {
  const char* const results[] = {"SUCCEED", "FAILED", "SUCCEED", "FAILED"};
  std::future<void> server = std::async(std::launch::async, [&] {
    for (int i = 0; i < 4; ++i) {
      auto frame = m_pServer->ReceiveFrame(5000);
      if (!frame) return;
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      m_pServer->SendFrame(frame->header.lPort, COMMAND_TYPE_SEND_RESULT,
                           DATA_TYPE_AT, results[i]);
    }
  });
  std::vector<int32_t> returned;
  returned.push_back(Write(3, "AT0\r"));
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return LogCount("A at send result ") >= 1; }, 5000));
  for (int i = 1; i < 4; ++i) {
    returned.push_back(Write(3, "AT" + std::to_string(i) + "\r"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  server.get();
  EXPECT_EQ(returned,
            (std::vector<int32_t>{QERNMGR_SUCCESS, -1, QERNMGR_SUCCESS, -1}));
  EXPECT_EQ(LogCount("Write timeout."), 1);
  EXPECT_EQ(DroppedCount(kDroppedResult), 1);
}

}  // namespace
}  // namespace qern_port_test
