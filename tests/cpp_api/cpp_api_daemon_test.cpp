// QERNSMgr.hpp against the real daemon and the modem simulator: the port
// list, opening the AT port and commands with their answer lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "QERNSMgr.hpp"
#include "tool_harness.h"

namespace {

// Runs one client session from start to end: the simulator's world comes up first, the port is
// looked up and checked as free, then opened, given three commands and closed. Open and Close
// return an error value, so false means success.
TEST(CppApiDaemon, ListsPortsAndRunsCommandsOnTheSimulator) {
  tooltest::ModemWorld world;
  ASSERT_TRUE(world.Start());
  const int32_t port = world.PortOf("SIM0001", 2);
  ASSERT_GE(port, 0);

  qernsmgr::Session session(world.LogDir());
  const std::vector<qernsmgr::PortInfo> ports = session.Ports();
  ASSERT_EQ(ports.size(), 4u);
  const auto at = std::find_if(ports.begin(), ports.end(),
                               [&](const auto& p) { return p.port == port; });
  ASSERT_NE(at, ports.end());
  EXPECT_EQ(at->device, "Qern Sim Modem SIM0001");
  // rfind from position 0 finds the text just at the start, which makes it a prefix test.
  EXPECT_EQ(at->path.rfind("/dev/pts/", 0), 0u) << at->path;
  EXPECT_EQ(session.PortState(port), QERNMGR_PORT_FREE);

  ASSERT_FALSE(session.Open(port));
  qernsmgr::CommandResult answer = session.Command(port, "ATI");
  EXPECT_TRUE(answer.Ok()) << answer.error.message() << " " << answer.final;
  ASSERT_FALSE(answer.lines.empty());
  EXPECT_EQ(answer.lines.front(), "Manufacturer: Qern");

  answer = session.Command(port, "AT+CSQ");
  EXPECT_TRUE(answer.Ok());
  ASSERT_EQ(answer.lines.size(), 1u);
  EXPECT_EQ(answer.lines[0].rfind("+CSQ: ", 0), 0u) << answer.lines[0];

  answer = session.Command(port, "AT+NOSUCHTHING");
  // The exchange itself worked, so `error` stays empty. The modem's refusal shows in `final`
  // alone, and callers need Ok() to cover both.
  EXPECT_FALSE(answer.error);
  EXPECT_EQ(answer.final, "ERROR");
  EXPECT_FALSE(session.Close(port));
}

}  // namespace
