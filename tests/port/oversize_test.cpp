// A message longer than the library reads (10240 bytes) is skipped with a
// log line: the connection stays, no PULLOUT is reported, and what the
// server sends behind it reaches the callbacks and the requests.
#include <future>
#include <string>

#include "library_fixture.h"

namespace qern_port_test {
namespace {

class Oversize : public LibraryTest {
 protected:
  void SetUp() override { InitConnected(); }
};

TEST_F(Oversize, ALongMessageIsSkippedAndTheConnectionKept) {
  WatchStateNotices();
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(1), 3),
            QERNMGR_SUCCESS);
  const std::string oversize = qern_test::BuildFrame(
      3, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, std::string(65536 - 32, 'x'));
  qern_test::PeerClient* pServer = m_pServer.get();
  // A long message may wait for the reader: sent from another thread.
  std::future<bool> sent = std::async(std::launch::async, [=] {
    return pServer->Send(oversize) &&
           pServer->SendFrame(3, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT,
                              "\r\nOK\r\n");
  });
  ASSERT_TRUE(Recorder::Get().WaitCount(1, 5000));
  EXPECT_TRUE(sent.get());
  const std::vector<CallRecord> calls = Recorder::Get().Snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, "\r\nOK\r\n");
  EXPECT_EQ(LogCount("GetData skipped a message of 65536 bytes (more than "
                     "10240)"),
            1);
  // The same connection answers a request.
  auto served = AnswerAsync("PORTFREE");
  EXPECT_EQ(QERNMGR_GetPortState(3), QERNMGR_PORT_FREE);
  served.get();
  EXPECT_FALSE(WaitForStateNotice(QERNMGR_DEV_STATE_PULLOUT, 100));
  EXPECT_EQ(m_pPeer->ConnectionCount(), 1);
}

}  // namespace
}  // namespace qern_port_test
