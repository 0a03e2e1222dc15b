// The callbacks live in this program and the library in QERNSMgr.dll, as
// with an application: two modules, each with its own unwinder. No
// exception may leave a callback into the DLL's frames: a C callback
// catches its own.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "QERNSMgr.h"
#include "protocol/wire_words.h"
#include "scripted_peer.h"
#include "test_util.h"

namespace {

class CallbackModule : public testing::Test {
 protected:
  // The server sends "throw" and then "data" for port 3.
  void SendThrowThenData() {
    ASSERT_TRUE(
        m_pServer->SendFrame(3, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "throw"));
    ASSERT_TRUE(
        m_pServer->SendFrame(3, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "data"));
  }
  bool Accept() {
    m_pServer = m_peer.Accept(5000);
    return m_pServer != nullptr;
  }
  void TearDown() override { QERNMGR_Release(); }

  qern_test::TempDir m_logDir{"log"};
  qern_test::ScriptedPeer m_peer{QERN_PIPE_NAME};
  std::unique_ptr<qern_test::PeerClient> m_pServer;
};

std::mutex s_mutex;
std::vector<std::string> s_seen;
std::atomic<int> s_lCaught{0};

std::vector<std::string> Seen() {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_seen;
}

void QERNMGR_CALL CatchingCallback(const char* pData, int32_t lLen) {
  try {
    const std::string data(pData, static_cast<size_t>(lLen));
    if (data == "throw") throw std::runtime_error("from the callback");
    std::lock_guard<std::mutex> lock(s_mutex);
    s_seen.push_back(data);
  } catch (const std::exception&) {
    ++s_lCaught;
  }
}

// The header's rule: the callback catches its own exceptions; the library
// goes on delivering.
TEST_F(CallbackModule, ACCallbackCatchesItsOwnExceptions) {
  ASSERT_EQ(QERNMGR_Init(m_logDir.Path().c_str()), QERNMGR_SUCCESS);
  ASSERT_TRUE(Accept());
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(CatchingCallback, 3),
            QERNMGR_SUCCESS);
  SendThrowThenData();
  ASSERT_TRUE(qern_test::WaitUntil([] { return !Seen().empty(); }, 5000));
  EXPECT_EQ(Seen(), std::vector<std::string>{"data"});
  EXPECT_EQ(s_lCaught.load(), 1);
}

}  // namespace
