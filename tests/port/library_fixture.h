// A fixture for tests of the whole library against the scripted peer: a
// private runtime directory, a log directory, the peer serving the library's
// own pipe name, and recorders for the callbacks the library calls on its
// threads.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QERNSMgr.h"
#include "protocol/data_node.h"
#include "scripted_peer.h"
#include "test_util.h"

namespace qern_port_test {

// A little-endian int32 as the wire carries it (ENUMERATE answers).
inline std::string Int32(int32_t lValue) {
  std::string bytes(4, '\0');
  std::memcpy(&bytes[0], &lValue, 4);
  return bytes;
}

// One callback call as the library made it.
struct CallRecord {
  int lCallback = 0;   // which of the numbered callbacks was called
  int32_t lState = 0;  // device-state callbacks
  std::string data;    // data callbacks: the lLen bytes
  int32_t lLen = 0;
  bool bZeroAfter = false;  // the byte after the data is 0
};

// Collects calls from library threads.
class Recorder {
 public:
  static Recorder& Get();
  void Add(const CallRecord& record);
  std::vector<CallRecord> Snapshot();
  // Waits until at least n calls were recorded.
  bool WaitCount(size_t n, int timeoutMs = 3000);
  void Clear();
  // Optional hook run inside every callback, on the library's thread.
  void SetHook(std::function<void(const CallRecord&)> hook);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<CallRecord> m_records;
  std::function<void(const CallRecord&)> m_hook;
};

constexpr int kCallbackCount = 110;
// Distinct callbacks numbered 0..kCallbackCount-1.
PFN_COMMDATAREAD DataCallback(int n);
PFN_DEVSTATEPROCESS StateCallback(int n);

// The header of a message as it lies on the wire, read by byte offset (not
// through the library's own header record).
struct WireHeader {
  int32_t lPort, lCommandType, lDataType, lSize;
  double dTimeStamp;
  int32_t lMilliseconds, lReserved;
};
WireHeader ReadWire(const std::string& message);

// Callback numbers of the recorded calls, in order.
std::vector<int> CallbackOrder(const std::vector<CallRecord>& records);

class LibraryTest : public testing::Test {
 protected:
  void TearDown() override;

  // The peer serves the library's pipe name.
  void StartPeer();
  // QERNMGR_Init with the log directory; expects 20000.
  void Init();
  // StartPeer, Init, and the library's connection accepted as m_pServer.
  void InitConnected();

  // Answers the next request on another thread with `text` for the
  // request's port (or `lPort` when not negative), optionally after a
  // delay. The future yields the request.
  std::future<qern_test::ReceivedFrame> AnswerAsync(
      const std::string& text, int32_t lPort = -1, int lDelayMs = 0,
      int32_t lCommandType = COMMAND_TYPE_CONTROL);

  // A fixture signal instead of a log line: registers a device-state
  // callback of the fixture's own (not recorded); WaitForStateNotice waits
  // until the library has called it with lState since WatchStateNotices.
  void WatchStateNotices();
  bool WaitForStateNotice(int32_t lState, int timeoutMs = 5000);

  // The texts of the log lines (what follows "] INFO:").
  std::vector<std::string> LogTexts() const;
  int LogCount(const std::string& text) const;
  bool LogContains(const std::string& needle) const;

  qern_test::RuntimeDir m_runtime;
  qern_test::TempDir m_logDir{"log"};
  std::unique_ptr<qern_test::ScriptedPeer> m_pPeer;
  std::unique_ptr<qern_test::PeerClient> m_pServer;
};

}  // namespace qern_port_test
