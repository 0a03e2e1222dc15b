// qernsmgr against a scripted comm-manager on the real pipe name, on both
// targets: the list, a conversation, and the server's refusals. Everything
// runs in one test case, because on Windows the pipe name is shared by the
// whole test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "scripted_peer.h"
#include "spawn.h"
#include "test_util.h"

namespace tooltest {
namespace {

const char kPipeName[] = "TALVEN VESK QERNSMGR_COMMMGR PIPE NAME";

void PutInt(std::string* out, int32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);  // the machine's order: little-endian
  out->append(bytes, 4);
}

void PutText(std::string* out, const std::string& text) {
  PutInt(out, static_cast<int32_t>(text.size()));
  *out += text;
}

// One device with two ports: 5 free, 6 open.
std::string PortList() {
  std::string list;
  PutInt(&list, 1);
  PutText(&list, "Scripted Modem");
  PutInt(&list, 2);
  for (int32_t port : {5, 6}) {
    PutInt(&list, port);
    PutText(&list, "COM" + std::to_string(port));
    PutInt(&list, port == 6 ? 1 : 0);
  }
  return list;
}

// One port of a scripted list: the item's text may carry details after
// its NUL.
struct Item {
  int32_t port;
  std::string text;
  int32_t use;  // 0 free, 1 open by a client, 2 held by another program
};

std::string ListOf(
    const std::vector<std::pair<std::string, std::vector<Item>>>& devices) {
  std::string list;
  PutInt(&list, static_cast<int32_t>(devices.size()));
  for (const auto& device : devices) {
    PutText(&list, device.first);
    PutInt(&list, static_cast<int32_t>(device.second.size()));
    for (const Item& item : device.second) {
      PutInt(&list, item.port);
      PutText(&list, item.text);
      PutInt(&list, item.use);
    }
  }
  return list;
}

// How the scripted server answers.
struct Script {
  std::string enumerate = PortList();
  std::string open = "SUCCEED";
  std::string state = "PORTFREE";
  std::string writeResult = "SUCCEED";
  std::string deviceReply;  // sent as port data after each write
  // Port data for particular writes instead (a frame each, 30 ms apart;
  // for the write `paused`, pauseMs before the last).
  std::map<std::string, std::vector<std::string>> replies;
  std::string paused;
  int pauseMs = 0;
  // Port data right after a successful open: left over from earlier.
  std::string afterOpen;
};

void SendData(qern_test::PeerClient& client, int32_t port,
              const std::string& bytes) {
  client.SendFrame(port, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, bytes);
}

void Reply(qern_test::PeerClient& client, int32_t port, const Script& script,
           const std::string& written) {
  auto found = script.replies.find(written);
  if (found == script.replies.end()) {
    if (!script.deviceReply.empty()) SendData(client, port, script.deviceReply);
    return;
  }
  const std::vector<std::string>& frames = found->second;
  for (size_t i = 0; i < frames.size(); ++i) {
    bool last = i + 1 == frames.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(
        last && i > 0 && written == script.paused ? script.pauseMs : 30));
    SendData(client, port, frames[i]);
  }
}

// Serves one client connection by the script until it goes away.
void Serve(qern_test::PeerClient& client, const Script& script,
           std::vector<std::string>* seen) {
  while (auto frame = client.ReceiveFrame(15000)) {
    const int32_t port = frame->header.lPort;
    seen->push_back(frame->payload);
    if (frame->header.lCommandType == COMMAND_TYPE_PORT_DATA) {
      client.SendFrame(port, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_CONTROL,
                       script.writeResult);
      Reply(client, port, script, frame->payload);
      continue;
    }
    const std::string& text = frame->payload;
    std::string answer;
    if (text == "ENUMERATE") answer = script.enumerate;
    if (text == "OPEN") answer = script.open;
    if (text == "CLOSE") answer = "SUCCEED";
    if (text == "GETPORTSTATE") answer = script.state;
    if (!answer.empty())
      client.SendFrame(port, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, answer);
    if (text == "OPEN" && answer == "SUCCEED" && !script.afterOpen.empty())
      SendData(client, port, script.afterOpen);
  }
}

// Serves, by the script, every client that connects while it lives (a
// client that is already gone ends at once), one after the other.
class ScriptedServerRun {
 public:
  ScriptedServerRun(qern_test::ScriptedPeer& peer, Script script)
      : m_thread([this, &peer, script] {
          while (!m_bStop) {
            auto client = peer.Accept(100);
            if (client) Serve(*client, script, &seen);
          }
        }) {}
  ~ScriptedServerRun() { Join(); }
  void Join() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  std::vector<std::string> seen;  // the payloads received, in order

 private:
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class CliScriptedServerTest : public ::testing::Test {
 protected:
  // qernsmgr with the arguments, served by `script`; `seen` receives the
  // payloads the server got.
  SpawnResult Cli(std::vector<std::string> args, const Script& script,
                  std::vector<std::string>* seen = nullptr) {
    ScriptedServerRun server(peer, script);
    std::vector<std::string> argv = {QERN_CLI_PATH, "--log-dir", dir.Path()};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnResult result =
        Spawn(argv, dir.Path(), "run" + std::to_string(++runs), 60000);
    server.Join();
    if (seen) *seen = server.seen;
    return result;
  }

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
  EXPECT_EQ(send.out, "ATI\nScripted Modem 1.0\nOK\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"ENUMERATE", "OPEN", "ATI\r",
                                            "CLOSE", "CLIENT_DISCONNECT",
                                            "CLIENT_DISCONNECT"}));

  Script refusing;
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

  Script deviceError = modem;
  deviceError.deviceReply = "\r\n+CME ERROR: SIM not inserted\r\n";
  SpawnResult error = cli({"send", "5", "AT+CPIN?"}, deviceError, nullptr);
  EXPECT_EQ(error.exitCode, 1) << error.err;
  EXPECT_EQ(error.out, "+CME ERROR: SIM not inserted\n");

  Script refusedWrite = modem;
  refusedWrite.writeResult = "FAILED: port closed";
  SpawnResult write = cli({"send", "5", "AT"}, refusedWrite, nullptr);
  EXPECT_EQ(write.exitCode, 6) << write.err;
  EXPECT_TRUE(Has(write.err, "writing to port 5 failed: -1")) << write.err;
}

std::string Text(const char* bytes, size_t size) {
  return std::string(bytes, size);
}

// A list with the details a server adds after the texts' NULs: the
// interface, the holder of a busy port, and the notice of a cut list.
Script DetailedList() {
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
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << json.out;
  for (const char* part :
       {"{\"ports\":[{\"device\":\"Modem A\",\"port\":2,\"path\":"
        "\"/dev/ttyUSB2\",\"interface\":\"02\",\"state\":\"free\","
        "\"holder\":null}",
        "\"port\":3,\"path\":\"/dev/ttyUSB3\",\"interface\":\"03\","
        "\"state\":\"busy\",\"holder\":{\"pid\":4242,\"name\":\"minicom\"}}",
        "\"interface\":null,\"state\":\"open\"",
        "\"cut\":{\"devices\":2,\"ports\":9}"})
    EXPECT_TRUE(Has(json.out, part)) << part << " in\n" << json.out;

  // A refused open names the holder the list knows.
  Script refusing = DetailedList();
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
}

TEST_F(CliScriptedServerTest, SendIgnoresWhatCameBeforeItsCommand) {
  Script late;
  // Left over from an earlier client that gave up waiting.
  late.afterOpen = "\r\n+CSQ: 5,99\r\n\r\nOK\r\n";
  // A late result arrives between the write and the command's echo.
  late.replies["ATI\r"] = {"\r\nOK\r\n", "ATI\r\r\nModel X\r\n\r\nOK\r\n"};
  late.replies["AT+CGMI\r"] = {"\r\nERROR\r\n",
                               "AT+CGMI\r\r\nMaker Y\r\n\r\nOK\r\n"};
  // The second echo later than a device without echo would take.
  late.paused = "AT+CGMI\r";
  late.pauseMs = 600;
  std::vector<std::string> seen;
  SpawnResult send = Cli({"send", "5", "ATI", "AT+CGMI"}, late, &seen);
  EXPECT_EQ(send.exitCode, 0) << send.err;
  EXPECT_EQ(send.out, "ATI\nModel X\nOK\nAT+CGMI\nMaker Y\nOK\n");

  // A device without echo: its result counts once nothing else comes.
  Script quiet;
  quiet.replies["AT+CSQ\r"] = {"\r\n+CSQ: 7,99\r\n\r\nOK\r\n"};
  SpawnResult json = Cli({"send", "--json", "5", "AT+CSQ"}, quiet);
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"port\":5,\"path\":\"COM5\",\"commands\":[{\"command\":"
            "\"AT+CSQ\",\"lines\":[\"+CSQ: 7,99\",\"OK\"],\"result\":\"OK\","
            "\"outcome\":\"ok\"}],\"exit\":0}\n");
}

TEST_F(CliScriptedServerTest, ProbeReportsThePortsThatAnswer) {
  Script script = DetailedList();
  script.replies["AT\r"] = {"AT\r\r\nOK\r\n"};
  script.open = "SUCCEED";
  std::vector<std::string> seen;
  SpawnResult probe = Cli({"probe", "--json"}, script, &seen);
  EXPECT_EQ(probe.exitCode, 0) << probe.err;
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
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "OPEN"), 2);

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
