// After a reconnect: reading restarts before the INSERT notice is
// dispatched, so a request made from the INSERT callback gets its answer,
// while what the new connection brings for the callbacks still comes after
// the notice.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "library_fixture.h"

namespace qern_port_test {
namespace {

using std::chrono::steady_clock;

// The INSERT callback runs s_request once per reconnect and hands its
// result over; the data callback notes whether the INSERT callback had
// already returned.
std::mutex s_mutex;
std::function<int32_t()> s_request;
std::promise<int32_t>* s_pResult = nullptr;
std::atomic<bool> s_bInsertDone{false};
std::atomic<int> s_lDataBeforeInsertDone{0};
std::atomic<int> s_lDataCalls{0};

void QERNMGR_CALL OnState(int32_t lState) {
  if (lState != QERNMGR_DEV_STATE_INSERT) return;
  std::function<int32_t()> request;
  std::promise<int32_t>* pResult = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    request = s_request;
    pResult = s_pResult;
    s_pResult = nullptr;
  }
  if (!pResult) return;
  const int32_t lResult = request();
  s_bInsertDone = true;
  pResult->set_value(lResult);
}

void QERNMGR_CALL OnData(const char*, int32_t) {
  if (!s_bInsertDone) ++s_lDataBeforeInsertDone;
  ++s_lDataCalls;
}

class Reconnect : public LibraryTest {
 protected:
  void SetUp() override {
    InitConnected();
    ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(OnState),
              QERNMGR_SUCCESS);
    ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(OnData, 3), QERNMGR_SUCCESS);
  }
};

TEST_F(Reconnect, ARequestFromTheInsertCallbackIsAnswered) {
  struct Case {
    const char* szName;
    std::function<int32_t()> request;
    int32_t lCommandType;
    const char* szAnswer;
    int32_t lExpected;
  };
  const std::vector<Case> cases = {
      {"state", [] { return QERNMGR_GetPortState(3); }, COMMAND_TYPE_CONTROL,
       "PORTFREE", QERNMGR_PORT_FREE},
      {"write refused", [] { return QERNMGR_Write(3, "AT\r", 3, 0, nullptr); },
       COMMAND_TYPE_SEND_RESULT, "FAILED: port not open", -1},
      {"open", [] { return QERNMGR_Open(3); }, COMMAND_TYPE_CONTROL,
       "FAILED: no such port", QERNMGR_ERR_FAILED},
  };
  int lData = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::promise<int32_t> result;
    std::future<int32_t> returned = result.get_future();
    {
      std::lock_guard<std::mutex> lock(s_mutex);
      s_request = c.request;
      s_pResult = &result;
    }
    s_bInsertDone = false;
    m_pServer->Drop();
    std::unique_ptr<qern_test::PeerClient> pNext = m_pPeer->Accept(5000);
    ASSERT_TRUE(pNext) << "the library reconnected";
    const auto start = steady_clock::now();
    auto request = pNext->ReceiveFrame(5000);
    ASSERT_TRUE(request) << "the callback's request came";
    // Data for the callbacks first, then the answer.
    ASSERT_TRUE(pNext->SendFrame(3, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT,
                                 "\r\nRING\r\n"));
    const int32_t lDataType = c.lCommandType == COMMAND_TYPE_CONTROL
                                  ? DATA_TYPE_CONTROL
                                  : DATA_TYPE_AT;
    ASSERT_TRUE(pNext->SendFrame(3, c.lCommandType, lDataType, c.szAnswer));
    ASSERT_EQ(returned.wait_for(std::chrono::seconds(12)),
              std::future_status::ready);
    EXPECT_EQ(returned.get(), c.lExpected);
    EXPECT_LT(qern_test::ElapsedMs(start), 2500) << "answered, not timed out";
    ++lData;
    EXPECT_TRUE(
        qern_test::WaitUntil([&] { return s_lDataCalls >= lData; }, 3000));
    EXPECT_EQ(s_lDataBeforeInsertDone.load(), 0)
        << "the new connection's data came after the INSERT notice";
    m_pServer = std::move(pNext);
  }
}

}  // namespace
}  // namespace qern_port_test
