// Why the last call failed (QERNMGR_GetLastFailure): the cause and text of
// each kind of failure, against the scripted peer and without a server;
// thread-local, cleared by success, copied bounded.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "protocol/wire_words.h"

namespace qern_port_test {
namespace {

using std::chrono::steady_clock;

struct Failure {
  int32_t lWhy;
  std::string text;
};

// Has to run on the thread that made the failing call, because the record is thread-local. Reading
// does not clear it, so a test may call this several times for one failure.
Failure LastFailure() {
  char szText[2048];
  const int32_t lWhy = QERNMGR_GetLastFailure(szText, sizeof(szText));
  return Failure{lWhy, szText};
}

int32_t Write(int32_t lPort) {
  return QERNMGR_Write(lPort, "AT\r", 3, 0, nullptr);
}

TEST(LastFailure, BeforeInitAndTheBoundedThreadLocalCopy) {
  // A null buffer of size 0 is accepted, which lets a caller ask for the cause alone.
  EXPECT_EQ(QERNMGR_GetLastFailure(nullptr, 0), QERNMGR_WHY_NONE);
  EXPECT_EQ(QERNMGR_Open(3), QERNMGR_ERR_NOT_INIT);
  Failure failure = LastFailure();
  EXPECT_EQ(failure.lWhy, QERNMGR_WHY_OTHER);
  EXPECT_EQ(failure.text, "library not initialised");

  // Filled with 'x' so that the terminator must come from the library for the comparison below to
  // hold.
  char szSmall[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(QERNMGR_GetLastFailure(szSmall, 5), QERNMGR_WHY_OTHER);
  EXPECT_EQ(std::string(szSmall), "libr") << "4 bytes and a NUL";
  // With room for one byte, only the terminator fits.
  char szOne[1] = {'x'};
  EXPECT_EQ(QERNMGR_GetLastFailure(szOne, 1), QERNMGR_WHY_OTHER);
  EXPECT_EQ(szOne[0], '\0');
  // A negative size still yields the cause.
  EXPECT_EQ(QERNMGR_GetLastFailure(szOne, -1), QERNMGR_WHY_OTHER);
  EXPECT_EQ(LastFailure().lWhy, QERNMGR_WHY_OTHER) << "reading keeps it";

  // Another thread has its own record.
  std::thread([] { EXPECT_EQ(LastFailure().lWhy, QERNMGR_WHY_NONE); }).join();

  // Ports above 255 are refused at once, before the initialisation test.
  for (const int32_t lResult : {QERNMGR_Open(256), QERNMGR_Close(300),
                                QERNMGR_GetPortState(100000), Write(256)}) {
    // The braced list makes all four calls, left to right, before the first pass of the loop.
    // LastFailure therefore sees the record of the last one, Write(256), in each pass, and the
    // text checked after the loop names port 256 for the same reason.
    EXPECT_EQ(lResult, QERNMGR_ERR_BAD_PORT);
    EXPECT_EQ(LastFailure().lWhy, QERNMGR_WHY_NO_SUCH_PORT);
  }
  EXPECT_EQ(LastFailure().text, "port 256 is outside 0..255");
  // Release succeeds even though Init was never called, and like other successes it empties the
  // record.
  EXPECT_EQ(QERNMGR_Release(), QERNMGR_SUCCESS);
  EXPECT_EQ(LastFailure().lWhy, QERNMGR_WHY_NONE) << "success clears it";
  EXPECT_EQ(LastFailure().text, "");
}

class LastFailureServed : public LibraryTest {
 protected:
  // If the connection fails, the fatal assertion inside makes GoogleTest skip the test body, so
  // the tests can rely on m_pServer.
  void SetUp() override { InitConnected(); }
};

// Each answer of the server: the call's result, and the cause read from
// the answer, whose text is kept as received.
TEST_F(LastFailureServed, TheServersAnswerNamesTheCause) {
  struct Case {
    const char* szName;
    // Held as a function so that the call is made only once the answering thread has been set up
    // for it.
    std::function<int32_t()> request;
    // The type of the answering frame: a write is answered with COMMAND_TYPE_SEND_RESULT, the
    // other requests here with COMMAND_TYPE_CONTROL.
    int32_t lCommandType;
    std::string answer;
    int32_t lResult;
    int32_t lWhy;
  };
  const std::string kHeld =
      "FAILED: /dev/ttyUSB2 is held by another program (pid 1234 minicom)";
  // The wording after "FAILED" selects the cause, and wording that fits no special cause, or none
  // at all, gives QERNMGR_WHY_REFUSED. A state query can fail without that word: PORTBUSY counts
  // as refused, while PORTFREE is a success and leaves no cause.
  const std::vector<Case> cases = {
      {"open held", [] { return QERNMGR_Open(3); }, COMMAND_TYPE_CONTROL, kHeld,
       QERNMGR_ERR_FAILED, QERNMGR_WHY_HELD_BY_PROGRAM},
      {"open by a client", [] { return QERNMGR_Open(3); }, COMMAND_TYPE_CONTROL,
       "FAILED: port 3 is open by another client", QERNMGR_ERR_FAILED,
       QERNMGR_WHY_OPEN_BY_CLIENT},
      {"open unknown", [] { return QERNMGR_Open(3); }, COMMAND_TYPE_CONTROL,
       "FAILED: no such port", QERNMGR_ERR_FAILED, QERNMGR_WHY_NO_SUCH_PORT},
      {"open other", [] { return QERNMGR_Open(3); }, COMMAND_TYPE_CONTROL,
       "FAILED: cannot lock /dev/ttyUSB2: Resource busy", QERNMGR_ERR_FAILED,
       QERNMGR_WHY_REFUSED},
      {"open bare", [] { return QERNMGR_Open(3); }, COMMAND_TYPE_CONTROL,
       "FAILED", QERNMGR_ERR_FAILED, QERNMGR_WHY_REFUSED},
      {"open ok", [] { return QERNMGR_Open(3); }, COMMAND_TYPE_CONTROL,
       "SUCCEED", QERNMGR_SUCCESS, QERNMGR_WHY_NONE},
      {"close by a client", [] { return QERNMGR_Close(3); },
       COMMAND_TYPE_CONTROL, "FAILED: port 3 is open by another client",
       QERNMGR_ERR_FAILED, QERNMGR_WHY_OPEN_BY_CLIENT},
      {"state unknown", [] { return QERNMGR_GetPortState(3); },
       COMMAND_TYPE_CONTROL, "PORTNOFOUND", QERNMGR_PORT_NOT_FOUND,
       QERNMGR_WHY_NO_SUCH_PORT},
      {"state busy", [] { return QERNMGR_GetPortState(3); },
       COMMAND_TYPE_CONTROL, "PORTBUSY", QERNMGR_PORT_UNAVAILABLE,
       QERNMGR_WHY_REFUSED},
      {"state free", [] { return QERNMGR_GetPortState(3); },
       COMMAND_TYPE_CONTROL, "PORTFREE", QERNMGR_PORT_FREE, QERNMGR_WHY_NONE},
      {"write refused", [] { return Write(3); }, COMMAND_TYPE_SEND_RESULT,
       "FAILED: port not open", -1, QERNMGR_WHY_REFUSED},
      {"write ok", [] { return Write(3); }, COMMAND_TYPE_SEND_RESULT, "SUCCEED",
       QERNMGR_SUCCESS, QERNMGR_WHY_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // Port 300 is refused locally without a frame, so it leaves a failure behind and does not use
    // up the answer prepared next. The rows that succeed then show that this older record is
    // cleared.
    EXPECT_EQ(QERNMGR_Open(300), QERNMGR_ERR_BAD_PORT) << "a failure before";
    auto served = AnswerAsync(c.answer, 3, 0, c.lCommandType);
    EXPECT_EQ(c.request(), c.lResult);
    // Waits for the answering thread to finish, so that two rows never read from the same
    // connection at once.
    served.get();
    const Failure failure = LastFailure();
    EXPECT_EQ(failure.lWhy, c.lWhy);
    EXPECT_EQ(failure.text, c.lWhy == QERNMGR_WHY_NONE ? "" : c.answer);
  }
}

TEST_F(LastFailureServed, ATimeOutSaysHowLongItWaited) {
  const auto start = steady_clock::now();
  EXPECT_EQ(QERNMGR_GetPortState(3), QERNMGR_PORT_STATE_TIMEOUT);
  // The bound lies 10 ms under the 3000 ms time-out, so a wait measured slightly short still
  // passes.
  EXPECT_GE(qern_test::ElapsedMs(start), 2990);
  const Failure failure = LastFailure();
  EXPECT_EQ(failure.lWhy, QERNMGR_WHY_TIMEOUT);
  EXPECT_EQ(failure.text, "no answer from the server within 3000 ms");
}

// A port above 255 sends nothing and waits for nothing.
TEST_F(LastFailureServed, APortAboveTheRangeIsRefusedWithoutARequest) {
  const auto start = steady_clock::now();
  EXPECT_EQ(QERNMGR_Open(300), QERNMGR_ERR_BAD_PORT);
  EXPECT_EQ(QERNMGR_GetPortState(256), QERNMGR_ERR_BAD_PORT);
  // Far below the 3000 ms an unanswered request takes, so a call that waited for the server could
  // not pass.
  EXPECT_LT(qern_test::ElapsedMs(start), 500);
  EXPECT_FALSE(m_pServer->Receive(200)) << "no frame was sent";
  // The second call replaced the record of the first, hence 256 and not 300.
  EXPECT_EQ(LastFailure().text, "port 256 is outside 0..255");
}

// The server is gone: the cause names what was tried (the pipe) and why it
// failed, from the calls that need the server.
TEST_F(LastFailureServed, NoServerSaysWhatWasTried) {
  // The watch has to be in place before the connection drops, or the notice could pass unseen.
  WatchStateNotices();
  // Listening stops before the drop, otherwise the library could reconnect at once and the calls
  // below would find a server.
  m_pPeer->StopListening();
  m_pServer->Drop();
  // Until the library has noticed the loss, a call could still try the old connection and fail for
  // another cause.
  ASSERT_TRUE(WaitForStateNotice(QERNMGR_DEV_STATE_PULLOUT));
  const std::vector<std::function<int32_t()>> calls = {
      [] { return QERNMGR_Open(3); }, [] { return QERNMGR_Close(3); },
      [] { return QERNMGR_GetPortState(3); }, [] { return Write(3); }};
  for (const auto& call : calls) {
    EXPECT_NE(call(), QERNMGR_SUCCESS);
    const Failure failure = LastFailure();
    EXPECT_EQ(failure.lWhy, QERNMGR_WHY_NO_SERVER);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(failure.text.rfind("tried ", 0), 0u) << failure.text;
    EXPECT_NE(failure.text.find(QERN_PIPE_NAME), std::string::npos)
        << failure.text;
    EXPECT_NE(failure.text.back(), '\n');
  }
}

}  // namespace
}  // namespace qern_port_test
