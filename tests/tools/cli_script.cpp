/*
 * Plays the server's side of the pipe for the command-line tests. A background thread accepts
 * clients one at a time and answers their frames from a Script: control requests by their text,
 * port data with a write result followed by the device's reply. Each payload is recorded in seen,
 * which a test may read only after Join. The list builders produce the binary port list that goes
 * out as the ENUMERATE answer.
 */
#include "cli_script.h"

#include <chrono>
#include <cstring>

namespace tooltest {

const char kPipeName[] = "TALVEN VESK QERNSMGR_COMMMGR PIPE NAME";

namespace {

void PutInt(std::string* out, int32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);  // the machine's order: little-endian
  out->append(bytes, 4);
}

void PutText(std::string* out, const std::string& text) {
  // The length counts bytes, including NULs and the details behind them. "COM5" goes out as 04 00
  // 00 00 and then its four characters.
  PutInt(out, static_cast<int32_t>(text.size()));
  *out += text;
}

}  // namespace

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

std::string ListOf(
    const std::vector<std::pair<std::string, std::vector<Item>>>& devices) {
  std::string list;
  // Layout: the device count, then for each device its name and port count, then for each port its
  // number, text and use.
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

namespace {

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
    // A reply with a single frame is not paused, since the pause belongs between an earlier frame
    // and the last one.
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
      // The write result goes out before any device data, and a refused write still gets its
      // reply.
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
    // Texts without an answer, such as CLIENT_DISCONNECT, are recorded and otherwise ignored.
    if (!answer.empty())
      client.SendFrame(port, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, answer);
    if (text == "OPEN" && answer == "SUCCEED" && !script.afterOpen.empty())
      SendData(client, port, script.afterOpen);
  }
}

}  // namespace

ScriptedServerRun::ScriptedServerRun(qern_test::ScriptedPeer& peer,
                                     Script script)
    : m_thread([this, &peer, script] {
        while (!m_bStop) {
          // The short wait lets the loop notice a stop request soon. A client being served is
          // finished first.
          auto client = peer.Accept(100);
          if (client) Serve(*client, script, &seen);
        }
      }) {}

void ScriptedServerRun::Join() {
  m_bStop = true;
  // The destructor calls this again after a test's own call; the check makes the second one
  // harmless.
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace tooltest
