// qernsmgr term at a terminal (a pseudo-terminal): raw keys, no local
// echo, control bytes passed on, the escape key, reopening after a
// re-insert; and its time stamps and capture file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli_script.h"
#include "pty_process.h"
#include "tool_harness.h"

namespace tooltest {
namespace {

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at)
    ++count;
  return count;
}

std::vector<std::string> TermArgs(const std::string& logDir,
                                  std::vector<std::string> args) {
  std::vector<std::string> argv = {QERN_CLI_PATH, "--log-dir", logDir, "term"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(TermTest, KeysGoAsTypedWithoutLocalEcho) {
  ModemWorld world;
  ASSERT_TRUE(world.Start());
  const std::string port = std::to_string(world.PortOf("SIM0001", 2));
  PtyProcess term(TermArgs(world.LogDir(), {port}));
  ASSERT_TRUE(term.Start());
  ASSERT_TRUE(term.WaitFor("C-a C-x quits")) << term.Screen();
  // Enter is a carriage return; the modem's echo is all that shows.
  term.Type("AT+CGMI\r");
  ASSERT_TRUE(term.WaitFor("Qern\r\n")) << term.Screen();
  ASSERT_TRUE(term.WaitFor("OK\r\n")) << term.Screen();
  EXPECT_EQ(Count(term.Screen(), "AT+CGMI"), 1) << term.Screen();
  // Backspace goes to the modem, which edits its own line.
  term.Type("ATX\bI\r");
  ASSERT_TRUE(term.WaitFor("Manufacturer: Qern")) << term.Screen();
  term.Type("\x01\x08");  // C-a C-h: the escape keys
  ASSERT_TRUE(term.WaitFor("C-a C-x  quit")) << term.Screen();
  term.Type("\x01\x18");  // C-a C-x
  EXPECT_EQ(term.Wait(10000), 0) << term.Screen();
  EXPECT_EQ(world.Cli({"state", port}).exitCode, 0);  // closed again
}

TEST(TermTest, EveryControlByteReachesTheDevice) {
  qern_test::RuntimeDir runtime;
  qern_test::TempDir dir("term");
  qern_test::ScriptedPeer peer(kPipeName);
  Script script;
  ScriptedServerRun server(peer, script);
  PtyProcess term(TermArgs(dir.Path(), {"5"}));
  ASSERT_TRUE(term.Start());
  ASSERT_TRUE(term.WaitFor("C-a C-x quits")) << term.Screen();
  // Ctrl-Z ends an SMS text, Ctrl-C, ESC, the Up arrow, Ctrl-A Ctrl-A
  // sends Ctrl-A; nothing of it is taken by the terminal or the tool.
  const std::string keys = std::string("text\x1a\x03\x1b[A\x11\x13\x04", 11);
  term.Type(keys);
  term.Type("\x01\x01");
  term.Type("\x01q");  // an unknown escape: nothing sent
  ASSERT_TRUE(term.WaitFor("unknown escape")) << term.Screen();
  term.Type("\x01\x18");
  EXPECT_EQ(term.Wait(10000), 0) << term.Screen();
  server.Join();
  std::string sent;
  bool afterOpen = false;
  for (const std::string& payload : server.seen) {
    if (payload == "CLOSE") break;
    if (afterOpen) sent += payload;
    if (payload == "OPEN") afterOpen = true;
  }
  EXPECT_EQ(sent, keys + "\x01");
}

TEST(TermTest, WaitsForTheDeviceAndOpensThePortAgain) {
  ModemWorld world;
  ASSERT_TRUE(world.Start());
  const std::string port = std::to_string(world.PortOf("SIM0001", 2));
  PtyProcess term(TermArgs(world.LogDir(), {port}));
  ASSERT_TRUE(term.Start());
  ASSERT_TRUE(term.WaitFor("C-a C-x quits")) << term.Screen();
  world.Control("pullout");
  ASSERT_TRUE(term.WaitFor("is gone; waiting for it to return"))
      << term.Screen();
  world.Control("insert");
  ASSERT_TRUE(term.WaitFor("is back: opened again", 15000)) << term.Screen();
  term.Type("AT+CGMM\r");
  ASSERT_TRUE(term.WaitFor("Sim Modem")) << term.Screen();
  term.Type("\x01\x18");
  EXPECT_EQ(term.Wait(10000), 0) << term.Screen();
}

TEST(TermTest, StampsLinesAndCapturesWhatTheDeviceSends) {
  ModemWorld world;
  ASSERT_TRUE(world.Start());
  const std::string port = std::to_string(world.PortOf("SIM0001", 2));
  const std::string capture = world.Dir() + "/capture.txt";
  {
    std::ofstream earlier(capture);
    earlier << "earlier\n";  // appended to, not replaced
  }
  RunResult result = world.Cli(
      {"term", "--timestamps", "--capture", capture, port}, "AT+CGMI\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::istringstream lines(result.out);
  std::string line;
  int stamped = 0;
  while (std::getline(lines, line)) {
    // "[2024-05-01 12:00:00.123] Qern"
    ASSERT_GE(line.size(), 26u) << result.out;
    EXPECT_EQ(line[0], '[') << line;
    EXPECT_EQ(line.substr(24, 2), "] ") << line;
    ++stamped;
  }
  EXPECT_GE(stamped, 3) << result.out;
  EXPECT_TRUE(Contains(result.out, "] Qern\n")) << result.out;
  std::ifstream in(capture, std::ios::binary);
  std::stringstream captured;
  captured << in.rdbuf();
  EXPECT_EQ(captured.str(), "earlier\nAT+CGMI\r\r\nQern\r\n\r\nOK\r\n");
}

}  // namespace
}  // namespace tooltest
