// qernsmgr against a scripted comm-manager on the real pipe name, on both
// targets: the list, a conversation, and the server's refusals. Everything
// runs in one test case, because on Windows the pipe name is shared by the
// whole test run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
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

// How the scripted server answers.
struct Script {
  std::string enumerate = PortList();
  std::string open = "SUCCEED";
  std::string state = "PORTFREE";
  std::string writeResult = "SUCCEED";
  std::string deviceReply;  // sent as port data after each write
};

// Serves one client connection by the script until it goes away.
void Serve(qern_test::PeerClient& client, const Script& script,
           std::vector<std::string>* seen) {
  while (auto frame = client.ReceiveFrame(15000)) {
    const int32_t port = frame->header.lPort;
    seen->push_back(frame->payload);
    if (frame->header.lCommandType == COMMAND_TYPE_PORT_DATA) {
      client.SendFrame(port, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_CONTROL,
                       script.writeResult);
      if (!script.deviceReply.empty())
        client.SendFrame(port, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT,
                         script.deviceReply);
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

TEST(CliScriptedServerTest, ListsSendsAndReportsRefusals) {
  qern_test::RuntimeDir runtime;  // Linux: the socket's directory
  qern_test::TempDir dir("clipeer");
  qern_test::ScriptedPeer peer(kPipeName);
  int runs = 0;
  auto cli = [&](std::vector<std::string> args, const Script& script,
                 std::vector<std::string>* seen) {
    ScriptedServerRun server(peer, script);
    std::vector<std::string> argv = {QERN_CLI_PATH, "--log-dir", dir.Path()};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnResult result =
        Spawn(argv, dir.Path(), "run" + std::to_string(++runs), 60000);
    server.Join();
    if (seen) *seen = server.seen;
    return result;
  };

  SpawnResult list = cli({"list"}, Script(), nullptr);
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(Has(list.out, "Scripted Modem       5  COM5  free\n"))
      << list.out;
  EXPECT_TRUE(Has(list.out, "Scripted Modem       6  COM6  open\n"))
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

}  // namespace
}  // namespace tooltest
