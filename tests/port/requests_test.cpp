// Control requests against the scripted peer: the frames they send, how
// they read the answers, their time-outs, the port list, late answers, and
// several application threads asking at once.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "port/qernsmgr_port.h"
#include "protocol/data_node.h"

namespace qern_port_test {
namespace {

using std::chrono::steady_clock;

// The port list answer: entry count 1, entry "USB" with the items
// (7, "AT01", 1) and (8, "DM02", 0); 47 bytes.
std::string ExampleList() {
  // A name travels as its length and its bytes, without a terminator: 4 + 4 + 3 + 4 = 15 bytes up
  // to the item count, then 16 for each item, 47 in all.
  return Int32(1) + Int32(3) + "USB" + Int32(2) + Int32(7) + Int32(4) + "AT01" +
         Int32(1) + Int32(8) + Int32(4) + "DM02" + Int32(0);
}

constexpr size_t kInfoSize = sizeof(QERN_PORT_INFO);
constexpr size_t kEntryOffset = 4;
constexpr size_t kEntrySize = 4484;
// An entry starts with 128 bytes of name and a 4-byte item count, so its items begin at 132; an
// item is 256 bytes of name and two 4-byte numbers, 264. The offsets are plain numbers and not
// taken from the struct, so a changed record layout makes the image comparison fail.
constexpr size_t kItemOffset = 132;
constexpr size_t kItemSize = 264;

// A caller's record with guard bytes on both sides.
class GuardedRecord {
 public:
  static constexpr size_t kGuard = 64;
  // Differs from zero and from the bytes the tests scribble with, so a clearing or a fill that
  // runs over the edge shows.
  static constexpr unsigned char kGuardByte = 0xA5;

  // The parentheses matter: they mean a count and a fill value, where braces would mean a list of
  // elements.
  GuardedRecord() : m_bytes(kGuard + kInfoSize + kGuard, kGuardByte) {}
  // The pointer leads into m_bytes and is good only while this object lives.
  QERN_PORT_INFO* Record() {
    return reinterpret_cast<QERN_PORT_INFO*>(m_bytes.data() + kGuard);
  }
  // Fills the record (not the guards) so that zeroing is visible.
  void Scribble(unsigned char b) {
    std::memset(m_bytes.data() + kGuard, b, kInfoSize);
  }
  bool GuardsIntact() const {
    // Both guards are equally long, so one index walks the two together.
    for (size_t i = 0; i < kGuard; ++i) {
      if (m_bytes[i] != kGuardByte) return false;
      if (m_bytes[kGuard + kInfoSize + i] != kGuardByte) return false;
    }
    return true;
  }
  // A copy taken by range, so zero bytes inside the record do not end it.
  std::string Image() const {
    return std::string(m_bytes.begin() + kGuard,
                       m_bytes.begin() + kGuard + kInfoSize);
  }

 private:
  std::vector<unsigned char> m_bytes;
};

// The record image that the example list must produce.
std::string ExampleImage() {
  // Everything not put below must be zero in the caller's record too, including the unused tails
  // of the names.
  std::string image(kInfoSize, '\0');
  // Replaces as many bytes as it writes, so the image keeps its size and the later offsets stay
  // right.
  auto put = [&](size_t offset, const std::string& bytes) {
    image.replace(offset, bytes.size(), bytes);
  };
  const size_t entry = kEntryOffset;
  put(0, Int32(1));
  put(entry, "USB");
  put(entry + 128, Int32(2));
  // 4 + 132 = 136: the first item's name lies at 136, its numbers at 392 and 396. The second item
  // follows at 400, with its numbers at 656 and 660. On the wire the first number comes before the
  // name, in the record after it.
  const size_t item0 = entry + kItemOffset;
  put(item0, "AT01");
  put(item0 + 256, Int32(7));
  put(item0 + 260, Int32(1));
  const size_t item1 = item0 + kItemSize;
  put(item1, "DM02");
  put(item1 + 256, Int32(8));
  put(item1 + 260, Int32(0));
  return image;
}

// Where two record images first differ, for readable failures.
std::string FirstDifference(const std::string& actual,
                            const std::string& expected) {
  for (size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      // Without the cast a byte such as 0xA5 could print as a negative number.
      return "first difference at offset " + std::to_string(i) + ": " +
             std::to_string(static_cast<unsigned char>(actual[i])) +
             " instead of " +
             std::to_string(static_cast<unsigned char>(expected[i]));
    }
  }
  return actual.size() == expected.size() ? "equal" : "sizes differ";
}

class Requests : public LibraryTest {
 protected:
  void SetUp() override { InitConnected(); }

  // Serves the next request on another thread: receives the whole message
  // and sends `answer` back as a control answer for the request's port (or
  // `lPort` when not negative). Yields the message ("" when none came).
  std::future<std::string> Serve(const std::string& answer,
                                 int32_t lPort = -1) {
    // The task gets a plain pointer, as the unique_ptr cannot be copied into it. m_pServer must
    // therefore stay in place until the future is done. The tests start Serve before the request,
    // because the request blocks its own thread until the answer comes.
    qern_test::PeerClient* pServer = m_pServer.get();
    return std::async(std::launch::async, [=]() {
      std::optional<std::string> message = pServer->Receive(5000);
      if (!message) return std::string();
      // Port 0 is a real value here, the one EnumeratePortInfo sends, so a negative number stands
      // for the request's own port.
      const int32_t lAnswerPort = lPort >= 0 ? lPort : ReadWire(*message).lPort;
      pServer->SendFrame(lAnswerPort, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                         answer);
      return *message;
    });
  }

  // The server goes away for good, and the library has noticed.
  void LoseServer() {
    // The watch comes first so that the notice cannot be missed, and listening stops before the
    // drop because the library would otherwise connect again.
    WatchStateNotices();
    m_pPeer->StopListening();
    m_pServer->Drop();
    ASSERT_TRUE(WaitForStateNotice(QERNMGR_DEV_STATE_PULLOUT));
  }
};

TEST_F(Requests, EachRequestSendsOneControlFrameWithExactBytes) {
  struct Case {
    const char* szName;
    std::function<int32_t()> call;
    int32_t lPort;
    std::string text;
    std::string answer;
    int32_t lExpected;
  };
  auto pInfo = std::make_unique<QERN_PORT_INFO>();
  const Case cases[] = {
      {"Open(3)", [] { return QERNMGR_Open(3); }, 3, "OPEN", "SUCCEED",
       QERNMGR_SUCCESS},
      {"Close(5)", [] { return QERNMGR_Close(5); }, 5, "CLOSE", "SUCCEED",
       QERNMGR_SUCCESS},
      {"GetPortState(255)", [] { return QERNMGR_GetPortState(255); }, 255,
       "GETPORTSTATE", "PORTFREE", QERNMGR_PORT_FREE},
      {"EnumeratePortInfo",
       [&] { return QERNMGR_EnumeratePortInfo(pInfo.get()); }, 0, "ENUMERATE",
       Int32(0), QERNMGR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::future<std::string> served = Serve(c.answer);
    // The two clock readings enclose the call, so the time stamp in the frame must lie between
    // them.
    const double dBefore = GetFrameClock();
    EXPECT_EQ(c.call(), c.lExpected);
    const double dAfter = GetFrameClock();
    const std::string message = served.get();
    // The header takes 32 bytes, so OPEN makes a message of 36.
    ASSERT_EQ(message.size(), 32 + c.text.size()) << "one message, no more";
    const WireHeader h = ReadWire(message);
    EXPECT_EQ(h.lPort, c.lPort);
    // Literal numbers on purpose of the wire format: comparing with the named constants would not
    // notice if a constant changed its value.
    EXPECT_EQ(h.lCommandType, 20162);
    EXPECT_EQ(h.lDataType, 20153);
    EXPECT_EQ(h.lSize, static_cast<int32_t>(c.text.size()));
    EXPECT_EQ(h.lMilliseconds, 3000);
    EXPECT_EQ(h.lReserved, 0);
    EXPECT_EQ(std::floor(h.dTimeStamp), h.dTimeStamp) << "whole milliseconds";
    EXPECT_GE(h.dTimeStamp, dBefore);
    EXPECT_LE(h.dTimeStamp, dAfter);
    EXPECT_EQ(message.substr(32), c.text) << "no terminator is sent";
    // Each case has its own text, so one line per text is right although the log grows over the
    // loop.
    EXPECT_EQ(LogCount("Send data : " + c.text), 1);
  }
}

TEST_F(Requests, OpenAndCloseAcceptExactlySucceed) {
  struct Case {
    std::string answer;
    int32_t lExpected;
  };
  const Case cases[] = {
      {"SUCCEED", QERNMGR_SUCCESS},
      {std::string("SUCCEED\0", 8), QERNMGR_SUCCESS},
      {"SUCCEEDED", QERNMGR_ERR_FAILED},
      {"succeed", QERNMGR_ERR_FAILED},
      {"FAILED", QERNMGR_ERR_FAILED},
  };
  for (const bool bOpen : {true, false}) {
    const std::string kName = bOpen ? "Open" : "Close";
    for (const Case& c : cases) {
      SCOPED_TRACE(kName + " answered \"" + c.answer + "\" (" +
                   std::to_string(c.answer.size()) + " bytes)");
      // The log grows over all ten rounds, so each round compares with the counts from just before
      // its call.
      const int lSuccessLines = LogCount("CQERNSMgrPort::" + kName);
      const int lWaitOkLines =
          LogCount("CQERNSMgrPort::" + kName + " JEVENT_WAIT_OK");
      std::future<std::string> served = Serve(c.answer);
      EXPECT_EQ(bOpen ? QERNMGR_Open(2) : QERNMGR_Close(2), c.lExpected);
      EXPECT_FALSE(served.get().empty());
      // A refused answer ends the wait as well, so this line comes in every round, and the bare
      // name follows only on success. The two counts can differ only because LogCount compares
      // whole lines: the bare name is also the beginning of the other line.
      EXPECT_EQ(LogCount("CQERNSMgrPort::" + kName + " JEVENT_WAIT_OK"),
                lWaitOkLines + 1);
      EXPECT_EQ(LogCount("CQERNSMgrPort::" + kName),
                lSuccessLines + (c.lExpected == QERNMGR_SUCCESS ? 1 : 0));
    }
  }
  EXPECT_EQ(LogCount("Close timeout."), 0);
}

// An answer for another port that comes first is dropped (one log line);
// the request goes on waiting and is answered by its own.
TEST_F(Requests, AnAnswerForAnotherPortIsDroppedAndTheOwnOneTaken) {
  for (const bool bOpen : {true, false}) {
    SCOPED_TRACE(bOpen ? "Open" : "Close");
    qern_test::PeerClient* pServer = m_pServer.get();
    std::future<std::string> served = std::async(std::launch::async, [=] {
      std::optional<std::string> message = pServer->Receive(5000);
      if (!message) return std::string();
      // The foreign answer says SUCCEED and the own one FAILED, so the call's result tells which
      // of them was taken.
      pServer->SendFrame(4, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, "SUCCEED");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pServer->SendFrame(3, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, "FAILED");
      return *message;
    });
    const auto start = steady_clock::now();
    EXPECT_EQ(bOpen ? QERNMGR_Open(3) : QERNMGR_Close(3), QERNMGR_ERR_FAILED);
    // The own answer leaves 100 ms after the foreign one; 5 ms are allowed for coarse timers.
    EXPECT_GE(qern_test::ElapsedMs(start), 95) << "waited for its own";
    EXPECT_FALSE(served.get().empty());
    EXPECT_EQ(LogCount("Close timeout."), 0);
    EXPECT_EQ(CQERNSMgrPort::GetInstance()->GetLastPort(), 3);
    // A second exchange on the same connection shows that the dropped answer does not disturb the
    // next request.
    served = Serve("SUCCEED");
    EXPECT_EQ(bOpen ? QERNMGR_Open(3) : QERNMGR_Close(3), QERNMGR_SUCCESS);
    EXPECT_FALSE(served.get().empty());
  }
}

TEST_F(Requests, TheLastPortIsStoredBeforeSendingAlsoWhenTheOpenFails) {
  // Starts at -2, which is neither the -1 of a library without a last port nor the expected 4, so
  // a server task that never got the frame is noticed.
  std::atomic<int32_t> lSeenByServer{-2};
  qern_test::PeerClient* pServer = m_pServer.get();
  std::future<void> served = std::async(std::launch::async, [&, pServer] {
    std::optional<qern_test::ReceivedFrame> request =
        pServer->ReceiveFrame(5000);
    if (!request) return;
    // Read between the request's arrival and its answer, while Open is still waiting, so the value
    // cannot have been set on the way out.
    lSeenByServer = CQERNSMgrPort::GetInstance()->GetLastPort();
    pServer->SendFrame(4, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, "FAILED");
  });
  EXPECT_EQ(CQERNSMgrPort::GetInstance()->GetLastPort(), -1);
  EXPECT_EQ(QERNMGR_Open(4), QERNMGR_ERR_FAILED);
  // Ends the task before the value it writes by reference is checked.
  served.get();
  EXPECT_EQ(lSeenByServer.load(), 4) << "already set when the frame arrived";
  EXPECT_EQ(CQERNSMgrPort::GetInstance()->GetLastPort(), 4);
}

TEST_F(Requests, PortStateResults) {
  struct Case {
    const char* szAnswer;
    int32_t lAnswerPort;
    int32_t lExpected;
  };
  // Just two answers have a meaning of their own. Any other text here, even with a trailing space
  // or in lower case, gives QERNMGR_PORT_UNAVAILABLE.
  const Case cases[] = {
      {"PORTFREE", 6, QERNMGR_PORT_FREE},
      {"PORTNOFOUND", 6, QERNMGR_PORT_NOT_FOUND},
      {"PORTBUSY", 6, QERNMGR_PORT_UNAVAILABLE},
      {"portfree", 6, QERNMGR_PORT_UNAVAILABLE},
      {"PORTFREE ", 6, QERNMGR_PORT_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.szAnswer) + " for port " +
                 std::to_string(c.lAnswerPort));
    const int lTimeoutLines = LogCount("Get state timeout.");
    std::future<std::string> served = Serve(c.szAnswer, c.lAnswerPort);
    const auto start = steady_clock::now();
    EXPECT_EQ(QERNMGR_GetPortState(6), c.lExpected);
    // Below the 3000 ms that a control request carries in its frame.
    EXPECT_LT(qern_test::ElapsedMs(start), 2500) << "answered, not timed out";
    EXPECT_FALSE(served.get().empty());
    // The comparison adds 1 only for an expected time-out; no row expects one, so the count must
    // not move.
    EXPECT_EQ(LogCount("Get state timeout."),
              lTimeoutLines + (c.lExpected == QERNMGR_PORT_STATE_TIMEOUT));
  }
  EXPECT_EQ(CQERNSMgrPort::GetInstance()->GetLastPort(), -1)
      << "a state request is no open or close";
}

TEST_F(Requests, ThePortListIsDecodedIntoTheCallersRecord) {
  struct Case {
    const char* szName;
    std::string answer;
    int32_t lExpected;
    std::string image;
  };
  const std::string kZero(kInfoSize, '\0');
  // Announces two entries. The first, USB without items, is complete; the second claims a name of
  // 100 bytes and brings 3. The whole list is refused, and the good first entry must not stay in
  // the record.
  const std::string kTruncatedSecond =
      Int32(2) + Int32(3) + "USB" + Int32(0) + Int32(100) + "abc";
  const Case cases[] = {
      {"the 47-byte example", ExampleList(), QERNMGR_SUCCESS, ExampleImage()},
      {"no entries", Int32(0), QERNMGR_SUCCESS, kZero},
      {"FAILED after other words", "ENUMERATE FAILED: no device",
       QERNMGR_ERR_FAILED, kZero},
      {"second entry cut short", kTruncatedSecond, QERNMGR_ERR_FAILED, kZero},
  };
  ASSERT_EQ(ExampleList().size(), 47u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    GuardedRecord record;
    // Old contents that are not zero, so an image of zeros proves that the call cleared the
    // record, also when it fails.
    record.Scribble(0x5A);
    // The answer's port is not looked at.
    std::future<std::string> served = Serve(c.answer, 9);
    EXPECT_EQ(QERNMGR_EnumeratePortInfo(record.Record()), c.lExpected);
    EXPECT_FALSE(served.get().empty());
    EXPECT_TRUE(record.GuardsIntact());
    const std::string image = record.Image();
    // Compared inside EXPECT_TRUE so that a failure prints one offset and not two whole records.
    EXPECT_TRUE(image == c.image) << FirstDifference(image, c.image);
  }
  // All four answers end the wait, but only the example and the empty list count as decoded.
  EXPECT_EQ(LogCount("CQERNSMgrPort::EnumeratePortInfo JEVENT_WAIT_OK"), 4);
  EXPECT_EQ(LogCount("CQERNSMgrPort::EnumeratePortInfo"), 2)
      << "only the lists that were decoded";
}

TEST_F(Requests, WithTheServerGoneEveryRequestFailsAtItsSendStep) {
  LoseServer();
  const int lSendFailures = LogCount("Send data failed.");
  GuardedRecord record;
  record.Scribble(0x77);
  // Unlike the other requests, this one reports success when its send fails, and the caller sees a
  // record with no entries.
  EXPECT_EQ(QERNMGR_EnumeratePortInfo(record.Record()), QERNMGR_SUCCESS);
  EXPECT_TRUE(record.Image() == std::string(kInfoSize, '\0'))
      << "an empty list";
  EXPECT_TRUE(record.GuardsIntact());

  EXPECT_EQ(QERNMGR_Open(6), QERNMGR_ERR_FAILED);
  // Open and Close store their port even though nothing could be sent; the state request for port
  // 9 below leaves the 8 in place.
  EXPECT_EQ(CQERNSMgrPort::GetInstance()->GetLastPort(), 6);
  EXPECT_EQ(QERNMGR_Close(8), QERNMGR_ERR_FAILED);
  EXPECT_EQ(CQERNSMgrPort::GetInstance()->GetLastPort(), 8);
  EXPECT_EQ(QERNMGR_GetPortState(9), QERNMGR_PORT_UNAVAILABLE);
  EXPECT_EQ(CQERNSMgrPort::GetInstance()->GetLastPort(), 8);
  // One line each for the list, the open, the close and the state request.
  EXPECT_EQ(LogCount("Send data failed."), lSendFailures + 4);
  EXPECT_EQ(LogCount("Close timeout.") + LogCount("Get state timeout."), 0)
      << "nothing was waited for";
}

TEST_F(Requests, EightThreadsAreServedOneAtATimeEachWithItsOwnAnswer) {
  // Ports 1-3 open, 4-6 ask for their state, 7-8 write. The server answers
  // a state request with PORTFREE for an even port and PORTNOFOUND for an
  // odd one, so a thread that got another's answer would see it.
  struct Job {
    int32_t lPort;
    std::function<int32_t(int32_t)> call;
    int32_t lExpected;
  };
  auto open = [](int32_t lPort) { return QERNMGR_Open(lPort); };
  auto state = [](int32_t lPort) { return QERNMGR_GetPortState(lPort); };
  auto write = [](int32_t lPort) {
    return QERNMGR_Write(lPort, "AT\r", 3, 0, nullptr);
  };
  const std::vector<Job> jobs = {
      {1, open, QERNMGR_SUCCESS},         {2, open, QERNMGR_SUCCESS},
      {3, open, QERNMGR_SUCCESS},         {4, state, QERNMGR_PORT_FREE},
      {5, state, QERNMGR_PORT_NOT_FOUND}, {6, state, QERNMGR_PORT_FREE},
      {7, write, QERNMGR_SUCCESS},        {8, write, QERNMGR_SUCCESS},
  };

  qern_test::PeerClient* pServer = m_pServer.get();
  std::atomic<int> lOverlaps{0};
  std::future<std::vector<int32_t>> server =
      std::async(std::launch::async, [&jobs, &lOverlaps, pServer] {
        std::vector<int32_t> ports;
        // Takes exactly one message per job. If one is missing the loop ends, and the set of ports
        // below comes out short. The 150 ms of listening before each answer must stay well under
        // the one second that a write waits for its result.
        for (size_t k = 0; k < jobs.size(); ++k) {
          std::optional<std::string> message = pServer->Receive(20000);
          if (!message) break;
          const WireHeader h = ReadWire(*message);
          ports.push_back(h.lPort);
          // Nobody else may be talking to the server meanwhile.
          if (pServer->Receive(150)) ++lOverlaps;
          // A write expects a write result, and the other requests a control answer; the text
          // behind the 32 header bytes tells a state request from an open.
          if (h.lCommandType == COMMAND_TYPE_PORT_DATA) {
            pServer->SendFrame(h.lPort, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_AT,
                               "SUCCEED");
          } else if (message->substr(32) == "GETPORTSTATE") {
            pServer->SendFrame(h.lPort, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                               h.lPort % 2 == 0 ? "PORTFREE" : "PORTNOFOUND");
          } else {
            pServer->SendFrame(h.lPort, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                               "SUCCEED");
          }
        }
        return ports;
      });

  // Holds the threads back until all of them exist, so that their calls really compete.
  std::atomic<bool> bGo{false};
  // Has its full size before the threads start. Each thread writes only its own element, so no
  // lock is needed.
  std::vector<int32_t> results(jobs.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < jobs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      while (!bGo) std::this_thread::yield();
      results[i] = jobs[i].call(jobs[i].lPort);
    });
  }
  bGo = true;
  for (std::thread& t : threads) t.join();
  const std::vector<int32_t> ports = server.get();

  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(results[i], jobs[i].lExpected) << "port " << jobs[i].lPort;
  }
  EXPECT_EQ(lOverlaps.load(), 0) << "a second request came before the answer";
  // The order in which the threads get through is open, so the ports are compared as a set. At
  // most eight messages were taken, so eight different ports mean one message from each thread.
  EXPECT_EQ(std::set<int32_t>(ports.begin(), ports.end()),
            (std::set<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(LogCount("Write timeout.") + LogCount("Get state timeout."), 0);
}

}  // namespace
}  // namespace qern_port_test
