// The C example against the daemon and the simulator, and without a
// server.
#include <gtest/gtest.h>

#include "tool_harness.h"

namespace tooltest {
namespace {

TEST(ExampleTest, UsesTheWholeApiAgainstTheDaemon) {
  ModemWorld world;
  ASSERT_TRUE(world.Start());
  const std::string port = std::to_string(world.PortOf("SIM0001", 2));
  RunResult result =
      tooltest::Run({QERN_EXAMPLE_PATH, world.LogDir(), port, "AT+CGMI"},
                    world.Dir(), "", 30000);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  for (const std::string& line :
       {std::string("enumerate: 20000, 1 device(s)\n"),
        std::string("  Qern Sim Modem SIM0001\n"),
        "    port " + port + ": /dev/pts/",
        "state of port " + port + ": 20050\n",
        "open port " + port + ": 20000\n",
        std::string("write \"AT+CGMI\": 20000\n"), std::string("Qern\r\n"),
        std::string("OK\r\n"), "close port " + port + ": 20000\n",
        std::string("release: 20000\n")})
    EXPECT_TRUE(Contains(result.out, line)) << line << " in\n" << result.out;
  // It ended as soon as the answer was complete, not after its 5 s limit.
  EXPECT_LT(result.elapsedMs, 5000);
  EXPECT_FALSE(qern_test::ReadLines(world.LogDir() + "/QERNSMgr.log").empty());
}

TEST(ExampleTest, WithoutAPortUsesTheFirstThatAnswers) {
  ModemWorld world;
  ASSERT_TRUE(world.Start());
  const std::string diag = std::to_string(world.PortOf("SIM0001", 0));
  const std::string at = std::to_string(world.PortOf("SIM0001", 2));
  RunResult result = tooltest::Run({QERN_EXAMPLE_PATH, world.LogDir()},
                                   world.Dir(), "", 30000);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // The diagnostics interface stays silent; the first AT interface answers.
  EXPECT_TRUE(Contains(result.out, "no answer from port " + diag + "\n"))
      << result.out;
  EXPECT_TRUE(Contains(result.out, "Manufacturer: Qern")) << result.out;
  EXPECT_TRUE(Contains(result.out, "close port " + at + ": 20000\n"))
      << result.out;
}

TEST(ExampleTest, FailsWhenThePortNeverAnswers) {
  ModemWorld world;
  ASSERT_TRUE(world.Start());
  const std::string diag = std::to_string(world.PortOf("SIM0001", 0));
  RunResult result = tooltest::Run({QERN_EXAMPLE_PATH, world.LogDir(), diag},
                                   world.Dir(), "", 30000);
  EXPECT_EQ(result.exitCode, 1) << result.out;
  EXPECT_TRUE(Contains(result.out, "no answer from port " + diag + "\n"))
      << result.out;
  EXPECT_GE(result.elapsedMs, 5000);
}

TEST(ExampleTest, SaysSoWhenThereIsNoPort) {
  qern_test::TempDir dir("example");
  qern_test::RuntimeDir empty;
  RunResult result =
      tooltest::Run({QERN_EXAMPLE_PATH, dir.Path()}, dir.Path(), "", 30000);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(Contains(result.out, "enumerate: 20000, 0 device(s)\n"))
      << result.out;
  EXPECT_TRUE(Contains(result.out, "no port to use\n")) << result.out;
}

// The first program of the reference's main page lists what the server has.
TEST(ExampleTest, FirstProgramListsThePorts) {
  ModemWorld world;
  ASSERT_TRUE(world.Start());
  RunResult result = tooltest::Run({QERN_FIRST_PROGRAM_PATH, world.LogDir()},
                                   world.Dir(), "", 30000);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_TRUE(Contains(result.out, "Qern Sim Modem SIM0001\n")) << result.out;
  for (int32_t interface = 0; interface < 4; ++interface)
    EXPECT_TRUE(Contains(
        result.out, "  port " +
                        std::to_string(world.PortOf("SIM0001", interface)) +
                        ": /dev/pts/"))
        << result.out;
  EXPECT_FALSE(qern_test::ReadLines(world.LogDir() + "/QERNSMgr.log").empty());
}

}  // namespace
}  // namespace tooltest
