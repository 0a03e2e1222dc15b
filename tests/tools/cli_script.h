// A scripted comm-manager for tests of qernsmgr: the server's answers are
// set per test (the port list, refusals, the device's replies to writes),
// and it serves every client that connects while it runs.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scripted_peer.h"

namespace tooltest {

// The library's pipe name: the tests serve it in a private runtime
// directory (Linux) or one at a time (Windows).
extern const char kPipeName[];

// One port of a scripted list: the item's text may carry details after
// its NUL.
struct Item {
  int32_t port;
  std::string text;
  int32_t use;  // 0 free, 1 open by a client, 2 held by another program
};

// The ENUMERATE answer for these devices.
std::string ListOf(
    const std::vector<std::pair<std::string, std::vector<Item>>>& devices);

// One device with two ports: 5 free, 6 open.
std::string PortList();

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

// Serves, by the script, every client that connects while it lives (a
// client that is already gone ends at once), one after the other.
class ScriptedServerRun {
 public:
  ScriptedServerRun(qern_test::ScriptedPeer& peer, Script script);
  ~ScriptedServerRun() { Join(); }
  void Join();
  std::vector<std::string> seen;  // the payloads received, in order

 private:
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

}  // namespace tooltest
