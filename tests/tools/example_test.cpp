// The examples against the daemon and the simulator, and without a
// server: the C one, and the C++ and Python quick starts finding the AT
// port and logging to the per-user directory.
#include <gtest/gtest.h>
#include <stdlib.h>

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

TEST(ExampleTest, EachExampleFindsTheAtPortAndLogsPerUser) {
  ModemWorld world;
  ASSERT_TRUE(world.Start());
  const std::string at = std::to_string(world.PortOf("SIM0001", 2));
  // No LOG_DIR: the per-user directory, made where none is yet.
  const std::string home = world.Dir() + "/home";
  ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
  unsetenv("XDG_STATE_HOME");
  ASSERT_EQ(setenv("PYTHONPATH", QERN_PYTHON_MODULE_DIR, 1), 0);
  ASSERT_EQ(setenv("QERNSMGR_LIBRARY", QERN_LIBRARY_PATH, 1), 0);
  struct Example {
    const char* name;
    std::vector<std::string> argv;
    std::string stateHome;  // XDG_STATE_HOME, "" for none
  } examples[] = {
      {"C", {QERN_EXAMPLE_PATH}, ""},
      {"C++", {QERN_CPP_EXAMPLE_PATH}, world.Dir() + "/state"},
      {"Python", {QERN_PYTHON_PATH, QERN_PYTHON_EXAMPLE}, ""},
  };
  for (const Example& example : examples) {
    SCOPED_TRACE(example.name);
    if (example.argv[0].empty()) continue;  // no Python in this build
    if (example.stateHome.empty())
      unsetenv("XDG_STATE_HOME");
    else
      setenv("XDG_STATE_HOME", example.stateHome.c_str(), 1);
    const std::string logDir =
        (example.stateHome.empty() ? home + "/.local/state"
                                   : example.stateHome) +
        "/qernsmgr";
    RunResult result = tooltest::Run(example.argv, world.Dir(), "", 30000);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "Manufacturer: Qern")) << result.out;
    // The silent diagnostics port was passed over for the AT port.
    EXPECT_TRUE(Contains(result.out, "port " + at + ": ")) << result.out;
    EXPECT_FALSE(qern_test::ReadLines(logDir + "/QERNSMgr.log").empty())
        << logDir;
  }
}

TEST(ExampleTest, SaysWhyAPortCannotBeOpened) {
  ModemWorld world;
  ASSERT_TRUE(world.Start());
  // Held by a client of the server (a terminal of the CLI), and unknown.
  const std::string at = std::to_string(world.PortOf("SIM0001", 2));
  auto holder = world.StartCli({"term", at}, true);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return Contains(world.Cli({"list"}).out, "open"); }, 10000));
  for (const std::string& port : {at, std::string("200")}) {
    RunResult result = tooltest::Run({QERN_EXAMPLE_PATH, world.LogDir(), port},
                                     world.Dir(), "", 30000);
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_TRUE(Contains(result.out, "cannot open port " + port +
                                         ": operation failed: FAILED: "))
        << result.out;
  }
  holder->CloseStdin();
  holder->Wait(10000);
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
