// Port data writes against the scripted peer: the frame, the limits, the
// write results and what is stored through plSendResult, late results,
// a broken pipe, and how written data shows in the log.
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "protocol/data_node.h"

namespace qern_port_test {
namespace {

using std::chrono::steady_clock;

// Put into the result variable before a call; finding it there afterwards shows that Write stored
// nothing.
constexpr int32_t kSentinel = 424242;

int32_t Write(int32_t lPort, const std::string& data, int32_t lMilliseconds,
              int32_t* plSendResult) {
  // The length is the string's own size, so zero bytes inside the data are sent too. A test that
  // needs a shorter length than its buffer calls QERNMGR_Write directly.
  return QERNMGR_Write(lPort, data.data(), static_cast<int32_t>(data.size()),
                       lMilliseconds, plSendResult);
}

class Writes : public LibraryTest {
 protected:
  void SetUp() override { InitConnected(); }

  // Serves the next write on another thread: receives the whole message and
  // answers it with the write result `result`. Yields the message ("" when
  // none came).
  std::future<std::string> Serve(const std::string& result) {
    return ServeImpl(result, true);
  }
  // The same, but no result is sent.
  std::future<std::string> ServeWithoutResult() {
    // A flag and not an empty text turns the answer off, because an empty result would still be
    // sent as a frame.
    return ServeImpl(std::string(), false);
  }

  std::string WholeLogFile() const {
    // Binary mode keeps the bytes as they are in the file, with no line-end conversion on Windows.
    std::ifstream in(m_logDir.File("QERNSMgr.log"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in),
                       std::istreambuf_iterator<char>());
  }

 private:
  std::future<std::string> ServeImpl(const std::string& result, bool bAnswer) {
    // The task uses this plain pointer, so m_pServer must not be replaced before the future is
    // done.
    qern_test::PeerClient* pServer = m_pServer.get();
    return std::async(std::launch::async, [=]() {
      std::optional<std::string> message = pServer->Receive(5000);
      if (!message) return std::string();
      if (bAnswer) {
        // The result goes to the port named in the request, so one helper serves writes to
        // different ports.
        pServer->SendFrame(ReadWire(*message).lPort, COMMAND_TYPE_SEND_RESULT,
                           DATA_TYPE_AT, result);
      }
      return *message;
    });
  }
};

TEST_F(Writes, A1024ByteWriteIsOneMessageOf1056Bytes) {
  // The largest size that is accepted; the test of refused writes uses one byte more.
  std::string data(1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // 37 is odd, so every 256 bytes run through all byte values once: 0, 37, 74 and so on, with i
    // = 7 giving 259 - 256 = 3. Zero comes back at 256, 512 and 768.
    data[i] = static_cast<char>((i * 37) % 256);  // zero bytes inside too
  }
  std::future<std::string> served = Serve("SUCCEED");
  int32_t lSendResult = kSentinel;
  const double dBefore = GetFrameClock();
  EXPECT_EQ(Write(2, data, 0, &lSendResult), QERNMGR_SUCCESS);
  const double dAfter = GetFrameClock();
  const std::string message = served.get();
  // 32 header bytes and 1024 of data.
  ASSERT_EQ(message.size(), 1056u);
  const WireHeader h = ReadWire(message);
  EXPECT_EQ(h.lPort, 2);
  EXPECT_EQ(h.lCommandType, 20160);
  EXPECT_EQ(h.lDataType, 20151);
  EXPECT_EQ(h.lSize, 1024);
  EXPECT_EQ(h.lMilliseconds, 3000) << "0 travels as 3000";
  EXPECT_EQ(h.lReserved, 0);
  EXPECT_EQ(std::floor(h.dTimeStamp), h.dTimeStamp);
  EXPECT_GE(h.dTimeStamp, dBefore);
  EXPECT_LE(h.dTimeStamp, dAfter);
  // Compared inside EXPECT_TRUE so that a failure does not print a kilobyte of binary data.
  EXPECT_TRUE(message.substr(32) == data) << "payload bytes unchanged";
  EXPECT_EQ(lSendResult, kSentinel) << "nothing stored on success";
  EXPECT_EQ(LogCount("CQERNSMgrPort::Write JEVENT_WAIT_OK"), 1);
}

TEST_F(Writes, TheTimeOutTravelsToTheServerButTheLibraryWaitsOneSecond) {
  struct Case {
    int32_t lMilliseconds;
    int32_t lInFrame;
  };
  const Case cases[] = {{0, 3000}, {500, 500}};
  int lTimeouts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("lMilliseconds " + std::to_string(c.lMilliseconds));
    std::future<std::string> served = ServeWithoutResult();  // no result comes
    int32_t lSendResult = kSentinel;
    const auto start = steady_clock::now();
    // A write whose result stays away still counts as successful: the data went out, and only the
    // log tells of the time-out.
    EXPECT_EQ(Write(1, "ATI\r", c.lMilliseconds, &lSendResult),
              QERNMGR_SUCCESS);
    const int64_t lWaited = qern_test::ElapsedMs(start);
    // The row with 500 shows that the caller's value does not set the library's own wait, which
    // would then end after half the time. 10 ms are allowed for coarse timers, and the upper limit
    // is wide for slow machines.
    EXPECT_GE(lWaited, 990);
    EXPECT_LT(lWaited, 5000);
    EXPECT_EQ(ReadWire(served.get()).lMilliseconds, c.lInFrame);
    EXPECT_EQ(lSendResult, kSentinel);
    EXPECT_EQ(LogCount("Write timeout."), ++lTimeouts);
    // The log shows the value the caller passed, so 0 here and not the 3000 of the frame. The
    // space at the end keeps a longer number from matching.
    EXPECT_TRUE(LogContains("CQERNSMgrPort::SendATToServer, lMilliseconds = " +
                            std::to_string(c.lMilliseconds) + " "));
  }
}

TEST_F(Writes, RefusedWritesSendNothing) {
  struct Case {
    const char* szName;
    std::string data;
    int32_t lMilliseconds;
    int32_t lStored;
    const char* szLine;  // logged by the refusal, or null
  };
  // Both refusals return -1, but they store different values through plSendResult, which is how a
  // caller can tell them apart.
  const Case cases[] = {
      {"1025 bytes", std::string(1025, 'A'), 0, -1, "Send data is too large!"},
      {"negative time-out", "ATI", -1, QERNMGR_ERR_PARAM, nullptr},
  };
  for (const Case& c : cases) {
    for (const bool bWithResult : {true, false}) {
      SCOPED_TRACE(std::string(c.szName) +
                   (bWithResult ? "" : ", null plSendResult"));
      const size_t lLinesBefore = LogTexts().size();
      int32_t lSendResult = kSentinel;
      EXPECT_EQ(Write(3, c.data, c.lMilliseconds,
                      bWithResult ? &lSendResult : nullptr),
                -1);
      if (bWithResult) {
        EXPECT_EQ(lSendResult, c.lStored);
      }
      // The test itself receives here, with no serving task running, so a frame that went out by
      // mistake would turn up.
      EXPECT_FALSE(m_pServer->Receive(200)) << "nothing sent";
      const std::vector<std::string> texts = LogTexts();
      // Only the lines this call added, since earlier rows have left theirs in the same log.
      const std::vector<std::string> added(texts.begin() + lLinesBefore,
                                           texts.end());
      if (c.szLine != nullptr) {
        // The count runs on over the two calls of this row: 1 after the call with a result
        // pointer, 2 after the one without.
        EXPECT_EQ(LogCount(c.szLine), bWithResult ? 1 : 2);
      } else {
        // The send step refuses before it logs anything.
        EXPECT_EQ(added, (std::vector<std::string>{
                             "CQERNSMgrPort::Write ,data : ATI",
                             "CQERNSMgrPort::Write 2, data : ATI"}));
      }
    }
  }
}

TEST_F(Writes, OnlyTheResultSucceedIsSuccess) {
  struct Case {
    std::string result;
    int32_t lExpected;
  };
  const Case cases[] = {
      {"SUCCEED", QERNMGR_SUCCESS},
      {std::string("SUCCEED\0x", 9), QERNMGR_SUCCESS},
      {"FAILED", -1},
      {"succeed", -1},
      {"SUCCEEDED", -1},
  };
  int lWaitOk = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("result \"" + c.result + "\"");
    std::future<std::string> served = Serve(c.result);
    int32_t lSendResult = kSentinel;
    EXPECT_EQ(Write(4, "AT\r", 0, &lSendResult), c.lExpected);
    EXPECT_FALSE(served.get().empty());
    // A refusal by the server shows only in the return value.
    EXPECT_EQ(lSendResult, kSentinel) << "a result is never stored";
    // A result that means failure ends the wait just as SUCCEED does, so the line is counted for
    // every row.
    EXPECT_EQ(LogCount("CQERNSMgrPort::Write JEVENT_WAIT_OK"), ++lWaitOk);
  }
  EXPECT_EQ(LogCount("Write timeout."), 0);
  // A null plSendResult on the answered path.
  std::future<std::string> served = Serve("SUCCEED");
  EXPECT_EQ(Write(4, "AT\r", 0, nullptr), QERNMGR_SUCCESS);
  EXPECT_FALSE(served.get().empty());
}

TEST_F(Writes, ABrokenPipeStoresTheSendFailure) {
  WatchStateNotices();
  // Listening must stop before the drop, or the library would connect again and the writes could
  // go through.
  m_pPeer->StopListening();
  m_pServer->Drop();
  ASSERT_TRUE(WaitForStateNotice(QERNMGR_DEV_STATE_PULLOUT));
  int32_t lSendResult = kSentinel;
  EXPECT_EQ(Write(1, "AT\r", 0, &lSendResult), -1);
  // The return value is the general -1, while the stored value names the failed send.
  EXPECT_EQ(lSendResult, QERNMGR_ERR_FAILED);
  EXPECT_EQ(Write(1, "AT\r", 0, nullptr), -1);
  EXPECT_EQ(LogCount("Send data failed."), 2);
  EXPECT_EQ(LogCount("Write timeout."), 0) << "nothing was waited for";
}

TEST_F(Writes, DataIsLoggedOnlyUpToItsLengthOrItsFirstZeroByte) {
  struct Case {
    std::string buffer;  // what lies in memory
    int32_t lLen;        // what the write passes
    std::string shown;
  };
  const Case cases[] = {
      {"ABCDEFG", 3, "ABC"},
      {std::string("AB\0CD", 5), 5, "AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::future<std::string> served = Serve("SUCCEED");
    EXPECT_EQ(QERNMGR_Write(6, c.buffer.data(), c.lLen, 0, nullptr),
              QERNMGR_SUCCESS);
    EXPECT_EQ(served.get().substr(32), c.buffer.substr(0, c.lLen))
        << "every byte of the length is sent";
    // LogCount compares whole lines, so a line that ran on to ABCDEFG would not be counted.
    EXPECT_EQ(LogCount("CQERNSMgrPort::Write ,data : " + c.shown), 1);
    EXPECT_EQ(LogCount("CQERNSMgrPort::Write 2, data : " + c.shown), 1);
    EXPECT_EQ(LogCount("Send data : " + c.shown), 1);
  }
}

TEST_F(Writes, CredentialsNeverReachTheLog) {
  // Each command goes out unchanged, comes back as the modem's echo, and
  // reaches the data callback unchanged; the log shows it masked.
  struct Case {
    std::string command;
    const char* szMasked;
  };
  // The command names are recognized in any mix of cases and are logged as they were typed, also
  // when another command stands before them in the same data. Every row contains 1234, so one
  // search at the end covers them all.
  const Case cases[] = {
      {"AT+CPIN=\"1234\"\r", "AT+CPIN=###"},
      {"AT+CPIN2=\"1234\"\r", "AT+CPIN2=###"},
      {"AT+CPWD=\"SC\",\"1234\",\"1234\"\r", "AT+CPWD=###"},
      {"AT+CLCK=\"SC\",1,\"1234\"\r", "AT+CLCK=###"},
      {"AT+CGAUTH=1,1,\"user\",\"1234\"\r", "AT+CGAUTH=###"},
      {"at+cpin=1234\r", "at+cpin=###"},
      // The log shows the carriage return escaped.
      {"ATE1\rAt+CpWd=\"P2\",\"1234\",\"1234\"\r", R"(ATE1\rAt+CpWd=###)"},
  };
  const int32_t kPort = 7;
  ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(0), kPort),
            QERNMGR_SUCCESS);
  size_t lCalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szMasked);
    const std::string echo = c.command + "\r\nOK\r\n";
    qern_test::PeerClient* pServer = m_pServer.get();
    std::future<std::string> served = std::async(std::launch::async, [=] {
      std::optional<std::string> message = pServer->Receive(5000);
      if (!message) return std::string();
      // The echo leaves before the write result, as from a modem that repeats the command and then
      // answers.
      pServer->SendFrame(kPort, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, echo);
      pServer->SendFrame(kPort, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_AT,
                         "SUCCEED");
      return *message;
    });
    EXPECT_EQ(Write(kPort, c.command, 0, nullptr), QERNMGR_SUCCESS);
    EXPECT_EQ(served.get().substr(32), c.command) << "sent unchanged";
    // The data callback may run after Write has returned, so the test waits for it. The recorder
    // is not cleared between rows, hence the running count; the newest record belongs to this row.
    ASSERT_TRUE(Recorder::Get().WaitCount(++lCalls));
    EXPECT_EQ(Recorder::Get().Snapshot().back().data, echo)
        << "delivered unchanged";
    EXPECT_TRUE(
        LogContains("CQERNSMgrPort::Write ,data : " + std::string(c.szMasked)));
    EXPECT_TRUE(LogContains("Send data : " + std::string(c.szMasked)));
  }
  // Waits for the log line of each of the seven deliveries, so that the file is read only after
  // the received data was logged.
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] { return LogCount("A port-command 4") == static_cast<int>(lCalls); },
      3000));
  const std::string log = WholeLogFile();
  // Shows that received data did get into the file in its masked form; without this, a log that
  // lacked those lines would also pass the next check.
  EXPECT_NE(log.find("callback Read Data : AT+CPIN=###"), std::string::npos);
  EXPECT_EQ(log.find("1234"), std::string::npos) << log;
}

}  // namespace
}  // namespace qern_port_test
