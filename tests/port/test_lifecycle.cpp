// The library's life against the scripted peer: connect, reconnect,
// farewell, release, and repeated init/release cycles.
#include <chrono>
#include <thread>

#include "library_fixture.h"
#include "port/qernsmgr_port.h"

namespace qern_port_test {
namespace {

using std::chrono::steady_clock;

class Lifecycle : public LibraryTest {};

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

}  // namespace
}  // namespace qern_port_test
