// Many init/release cycles against a live peer with traffic: nothing may be
// left behind (threads, descriptors/handles), and the sanitizer builds must
// stay quiet.
#include <string>

#include "library_fixture.h"
#include "port/qernsmgr_port.h"
#include "process_probe.h"
#include "protocol/data_node.h"

namespace qern_port_test {
namespace {

class Lifecycle : public LibraryTest {};

TEST_F(Lifecycle, RepeatedInitReleaseCyclesWithTrafficLeaveNothingBehind) {
  StartPeer();
  // The baseline is taken after the first cycle: what stays for good after
  // one release (the open log, a sanitizer's own helper thread) must not grow
  // over the next 199.
  qern_test::ProcessCounts before;
  const int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) {
    if (i == 1) before = qern_test::CountProcessResources();
    Init();
    ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(0), 1), 20000);
    ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(1)),
              20000);
    std::unique_ptr<qern_test::PeerClient> server = m_pPeer->Accept(4000);
    ASSERT_TRUE(server) << "cycle " << i;
    const std::string message =
        qern_test::BuildFrame(1, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "data") +
        qern_test::BuildFrame(0, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                              "INSERT");
    ASSERT_TRUE(server->Send(message));
    if (i % 2 == 0) {
      ASSERT_TRUE(Recorder::Get().WaitCount(2)) << "cycle " << i;
    }
    ASSERT_EQ(QERNMGR_Release(), QERNMGR_SUCCESS);
    Recorder::Get().Clear();
  }
  // Threads that were joined may take a moment to vanish from the listing.
  qern_test::ProcessCounts after;
  qern_test::WaitUntil(
      [&] {
        after = qern_test::CountProcessResources();
        return after.lThreads == before.lThreads &&
               after.lHandles == before.lHandles;
      },
      3000, 50);
  EXPECT_EQ(after.lThreads, before.lThreads);
  EXPECT_EQ(after.lHandles, before.lHandles);
}

}  // namespace
}  // namespace qern_port_test
