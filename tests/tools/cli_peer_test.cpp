// qernsmgr against a scripted comm-manager on the real pipe name, on both
// targets: the list and its details, conversations, probing, and the
// server's refusals. On Windows the pipe name is shared by the whole test
// run: these cases take the fixed-pipe lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "cli_script.h"
#include "scripted_peer.h"
#include "spawn.h"
#include "test_util.h"

namespace tooltest {
namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs the real program against a server thread in the test process. A test describes the server's
// behaviour in a Script, calls Cli, and then checks the exit code, both output streams and, where
// it matters, the payloads the server received.
class CliScriptedServerTest : public ::testing::Test {
 protected:
  // qernsmgr with the arguments, served by `script`; `seen` receives the
  // payloads the server got.
  SpawnResult Cli(std::vector<std::string> args, const Script& script,
                  std::vector<std::string>* seen = nullptr) {
    // The server thread starts before the program is spawned, so somebody is already accepting
    // when it looks for the pipe.
    ScriptedServerRun server(peer, script);
    std::vector<std::string> argv = {QERN_CLI_PATH, "--log-dir", dir.Path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The counter gives each run its own name (run1, run2), so several runs in one test do not
    // share one.
    SpawnResult result =
        Spawn(argv, dir.Path(), "run" + std::to_string(++runs), 60000);
    // The server thread appends to seen without a lock; only after the join may the list be read.
    server.Join();
    if (seen) *seen = server.seen;
    return result;
  }

  // The order of these members matters: the runtime directory is set up before the peer that
  // serves in it is built, and outlives it.
  qern_test::RuntimeDir runtime;  // Linux: the socket's directory
  qern_test::TempDir dir{"clipeer"};
  qern_test::ScriptedPeer peer{kPipeName};
  int runs = 0;
};

TEST_F(CliScriptedServerTest, ListsSendsAndReportsRefusals) {
  auto cli = [&](std::vector<std::string> args, const Script& script,
                 std::vector<std::string>* seen) {
    return Cli(args, script, seen);
  };

  // A default Script lists port 5 as free and port 6 as open, which gives the two rows below.
  // Without an interface detail the column shows a dash.
  SpawnResult list = cli({"list"}, Script(), nullptr);
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(Has(list.out, "Scripted Modem       5  -   COM5  free\n"))
      << list.out;
  EXPECT_TRUE(Has(list.out, "Scripted Modem       6  -   COM6  open\n"))
      << list.out;

  Script modem;
  modem.deviceReply = "ATI\r\r\nScripted Modem 1.0\r\n\r\nOK\r\n";
  std::vector<std::string> seen;
  SpawnResult send = cli({"send", "5", "ATI"}, modem, &seen);
  EXPECT_EQ(send.exitCode, 0) << send.err;
  // The device's "ATI\r\r\n" becomes a single line: carriage returns are removed and the empty
  // lines between the answers are dropped.
  EXPECT_EQ(send.out, "ATI\nScripted Modem 1.0\nOK\n");
  // The whole conversation is compared, so an extra, missing or reordered request fails too. The
  // list is fetched before the port is opened, and the command goes out with a carriage return
  // added.
  EXPECT_EQ(seen, (std::vector<std::string>{"ENUMERATE", "OPEN", "ATI\r",
                                            "CLOSE", "CLIENT_DISCONNECT",
                                            "CLIENT_DISCONNECT"}));

  Script refusing;
  // The refused open alone does not say why; the state answer PORTBUSY makes it exit code 5. The
  // name COM6 in the message comes from the list.
  refusing.open = "FAILED: in use";
  refusing.state = "PORTBUSY";
  SpawnResult busy = cli({"send", "6", "AT"}, refusing, nullptr);
  EXPECT_EQ(busy.exitCode, 5) << busy.err;
  EXPECT_TRUE(Has(busy.err, "port 6 (COM6)")) << busy.err;

  Script unlisting;
  unlisting.enumerate = "FAILED: no devices readable";
  SpawnResult failed = cli({"list"}, unlisting, nullptr);
  EXPECT_EQ(failed.exitCode, 6);
  EXPECT_TRUE(Has(failed.err, "could not list its ports")) << failed.err;

  // Copying modem keeps its other answers, so only the device's reply differs. An error result is
  // still printed to standard output and gives exit code 1.
  Script deviceError = modem;
  deviceError.deviceReply = "\r\n+CME ERROR: SIM not inserted\r\n";
  SpawnResult error = cli({"send", "5", "AT+CPIN?"}, deviceError, nullptr);
  EXPECT_EQ(error.exitCode, 1) << error.err;
  EXPECT_EQ(error.out, "+CME ERROR: SIM not inserted\n");

  Script refusedWrite = modem;
  // The server still sends the device's reply with its OK after this refusal. Exit code 6 shows
  // that the failed write decides, not the data behind it.
  refusedWrite.writeResult = "FAILED: port closed";
  SpawnResult write = cli({"send", "5", "AT"}, refusedWrite, nullptr);
  EXPECT_EQ(write.exitCode, 6) << write.err;
  EXPECT_TRUE(Has(write.err, "writing to port 5 failed: -1")) << write.err;
}

// The explicit size keeps embedded NULs, at which a plain conversion from const char* would stop.
// The size must match the literal: "/dev/ttyUSB2", a NUL, "if=02" and a NUL make 12 + 1 + 5 + 1 =
// 19.
std::string Text(const char* bytes, size_t size) {
  return std::string(bytes, size);
}

// A list with the details a server adds after the texts' NULs: the
// interface, the holder of a busy port, and the notice of a cut list.
Script DetailedList() {
  // Covers the three use values: ports 2 and 7 are free (0), port 4 is open by a client (1), port
  // 3 is held by another program (2). Tests that count ports or name the holder rely on these
  // numbers.
  Script script;
  script.enumerate =
      ListOf({{Text("Modem A\0cut=2,9\0", 17),
               {{2, Text("/dev/ttyUSB2\0if=02\0", 19), 0},
                {3, Text("/dev/ttyUSB3\0if=03\0holder=4242 minicom\0", 40), 2},
                {4, "/dev/ttyUSB4", 1}}},
              {"Modem B", {{7, "/dev/serial/by-id/usb-B-if05-port0", 0}}}});
  return script;
}

TEST_F(CliScriptedServerTest, ListShowsInterfaceStateHolderAndCut) {
  SpawnResult list = Cli({"list"}, DetailedList());
  ASSERT_EQ(list.exitCode, 0) << list.err;
  // Port 7 carries no interface detail, yet 05 is expected: its path contains "if05". Port 4 has
  // neither source and shows a dash. The path column is as wide as the longest path.
  for (const char* line :
       {"Modem A       2  02  /dev/ttyUSB2                        free\n",
        "Modem A       3  03  /dev/ttyUSB3                        busy "
        "(minicom, pid 4242)\n",
        "Modem A       4  -   /dev/ttyUSB4                        open\n",
        "Modem B       7  05  /dev/serial/by-id/usb-B-if05-port0  free\n",
        "(the list is cut: the server left out 2 devices with 9 ports"})
    EXPECT_TRUE(Has(list.out, line)) << line << " in\n" << list.out;

  SpawnResult json = Cli({"list", "--json"}, DetailedList());
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // The first newline is also the last character, so the whole JSON document stands on one line.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << json.out;
  for (const char* part :
       {"{\"version\":1,\"ports\":[{\"device\":\"Modem A\",\"port\":2,"
        "\"path\":"
        "\"/dev/ttyUSB2\",\"interface\":\"02\",\"state\":\"free\","
        "\"holder\":null}",
        "\"port\":3,\"path\":\"/dev/ttyUSB3\",\"interface\":\"03\","
        "\"state\":\"busy\",\"holder\":{\"pid\":4242,\"name\":\"minicom\"}}",
        "\"interface\":null,\"state\":\"open\"",
        "\"cut\":{\"devices\":2,\"ports\":9}"})
    EXPECT_TRUE(Has(json.out, part)) << part << " in\n" << json.out;

  // A refused open names the holder the list knows.
  Script refusing = DetailedList();
  // Port 3 is the one whose list entry has a holder. The refusal itself does not name it, so the
  // program must combine the open's failure with the list.
  refusing.open = "FAILED: held";
  refusing.state = "PORTBUSY";
  SpawnResult send = Cli({"send", "3", "AT"}, refusing);
  EXPECT_EQ(send.exitCode, 5) << send.err;
  EXPECT_TRUE(Has(send.err, "held by minicom (pid 4242)")) << send.err;
  SpawnResult state = Cli({"state", "3"}, refusing);
  EXPECT_EQ(state.exitCode, 5);
  EXPECT_EQ(state.out,
            "port 3 (/dev/ttyUSB3): unavailable (held by minicom (pid "
            "4242))\n");
  SpawnResult stateJson = Cli({"state", "--json", "3"}, refusing);
  EXPECT_EQ(stateJson.exitCode, 5);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(stateJson.out.rfind("{\"version\":1,\"port\":3,\"path\":"
                                "\"/dev/ttyUSB3\",\"state\":\"unavailable\"",
                                0),
            0u)
      << stateJson.out;
}

TEST_F(CliScriptedServerTest, SendIgnoresWhatCameBeforeItsCommand) {
  // Each stale result comes before the echo of the command it could be mistaken for. Taking the
  // first OK would end ATI without its model line, and taking the ERROR would make the second
  // command fail.
  Script late;
  // Left over from an earlier client that gave up waiting.
  late.afterOpen = "\r\n+CSQ: 5,99\r\n\r\nOK\r\n";
  // A late result arrives between the write and the command's echo.
  late.replies["ATI\r"] = {"\r\nOK\r\n", "ATI\r\r\nModel X\r\n\r\nOK\r\n"};
  late.replies["AT+CGMI\r"] = {"\r\nERROR\r\n",
                               "AT+CGMI\r\r\nMaker Y\r\n\r\nOK\r\n"};
  // The second echo later than a device without echo would take.
  late.paused = "AT+CGMI\r";
  // The pause falls before the last frame, so the stale ERROR arrives after 30 ms and the echo
  // with the real answer 600 ms later. The program must not settle for the ERROR in between.
  late.pauseMs = 600;
  std::vector<std::string> seen;
  SpawnResult send = Cli({"send", "5", "ATI", "AT+CGMI"}, late, &seen);
  EXPECT_EQ(send.exitCode, 0) << send.err;
  EXPECT_EQ(send.out, "ATI\nModel X\nOK\nAT+CGMI\nMaker Y\nOK\n");

  // A device without echo: its result counts once nothing else comes.
  Script quiet;
  // Replies are looked up by the exact bytes written, so the key needs the trailing carriage
  // return.
  quiet.replies["AT+CSQ\r"] = {"\r\n+CSQ: 7,99\r\n\r\nOK\r\n"};
  SpawnResult json = Cli({"send", "--json", "5", "AT+CSQ"}, quiet);
  EXPECT_EQ(json.exitCode, 0) << json.err;
  // The final result appears twice, as the last of the lines and as the result, and the closing
  // exit member repeats the process's exit code.
  EXPECT_EQ(json.out,
            "{\"version\":1,\"port\":5,\"path\":\"COM5\",\"commands\":[{"
            "\"command\":"
            "\"AT+CSQ\",\"lines\":[\"+CSQ: 7,99\",\"OK\"],\"result\":\"OK\","
            "\"outcome\":\"ok\"}],\"exit\":0}\n");
}

TEST_F(CliScriptedServerTest, ProbeReportsThePortsThatAnswer) {
  Script script = DetailedList();
  // The same reply serves both free ports, because the lookup goes by the written bytes and not by
  // the port.
  script.replies["AT\r"] = {"AT\r\r\nOK\r\n"};
  script.open = "SUCCEED";
  std::vector<std::string> seen;
  SpawnResult probe = Cli({"probe", "--json"}, script, &seen);
  EXPECT_EQ(probe.exitCode, 0) << probe.err;
  EXPECT_EQ(probe.out.rfind("{\"version\":1,\"ports\":[", 0), 0u) << probe.out;
  for (const char* part :
       {"\"port\":2,\"path\":\"/dev/ttyUSB2\",\"interface\":\"02\","
        "\"state\":\"free\",\"holder\":null,\"probe\":\"answers\","
        "\"answer\":\"OK\"}",
        "\"state\":\"busy\",\"holder\":{\"pid\":4242,\"name\":\"minicom\"},"
        "\"probe\":\"busy\",\"answer\":null}",
        "\"state\":\"open\",\"holder\":null,\"probe\":\"open\""})
    EXPECT_TRUE(Has(probe.out, part)) << part << " in\n" << probe.out;
  // Only the free ports were asked.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "AT\r"), 2);
  // Ports 2 and 7 are free, which makes two opens; the busy port 3 and the open port 4 must not
  // even be tried.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "OPEN"), 2);

  // With no replies and no device reply set, the server accepts the writes and sends no data. Each
  // free port therefore runs into the 300 ms time-out, and a probe without any answer ends with
  // exit code 2.
  Script silent = DetailedList();
  SpawnResult none = Cli({"probe", "--timeout", "300"}, silent);
  EXPECT_EQ(none.exitCode, 2) << none.err;
  EXPECT_TRUE(Has(none.out, "     2  02  /dev/ttyUSB2   ")) << none.out;
  EXPECT_TRUE(Has(none.out, "  no answer\n")) << none.out;
  EXPECT_TRUE(Has(none.out, "not probed: busy (minicom, pid 4242)"))
      << none.out;
  EXPECT_TRUE(Has(none.err, "no port answered AT")) << none.err;
}

}  // namespace
}  // namespace tooltest
