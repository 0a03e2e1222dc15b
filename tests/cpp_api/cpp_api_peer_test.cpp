// QERNSMgr.hpp against the scripted peer on the library's real pipe: the
// RAII session and the library's lifetime across threads, handlers per port
// through the trampolines (their replacement, their exceptions), and
// Command() collecting an answer however the server splits it, within its
// time-out, without what an earlier command left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "QERNSMgr.hpp"
#include "library_fixture.h"
#include "protocol/data_node.h"

namespace {

using qern_port_test::LibraryTest;
using qern_test::BuildFrame;

// A copy would leave two objects whose destructors both release the library. The check is made at
// compile time, so a header that allows copying does not build here.
static_assert(!std::is_copy_constructible_v<qernsmgr::Session> &&
                  !std::is_copy_assignable_v<qernsmgr::Session>,
              "a session owns the library: it cannot be copied");

class CppApi : public LibraryTest {
 protected:
  void SetUp() override { StartPeer(); }

  // Starts the session and takes the library's connection.
  std::unique_ptr<qernsmgr::Session> Connect() {
    // The session comes first because it is the library it starts that connects; an Accept()
    // before it would find nobody and run into its 5000 ms limit.
    auto session = std::make_unique<qernsmgr::Session>(m_logDir.Path());
    m_pServer = m_pPeer->Accept(5000);
    // A fatal ASSERT_* returns from the function without a value, so it cannot stand in one that
    // yields a session. The failure is recorded here, and each caller asserts m_pServer again
    // before it uses it.
    EXPECT_TRUE(m_pServer) << "the library did not connect";
    return session;
  }

  // Plays the device behind port 7: takes the write, answers "SUCCEED" and
  // sends `chunks` as port data, one message each. Yields the written text.
  std::future<std::string> Device(std::vector<std::string> chunks,
                                  const std::string& writeResult = "SUCCEED") {
    // The task copies its captures: the chunks, this pointer and the string behind the reference
    // writeResult, which may be a temporary of the caller. The connection itself is not copied, so
    // it must stay alive until the future is ready.
    qern_test::PeerClient* pServer = m_pServer.get();
    // The async policy starts a thread at once. A deferred task would run first in get(), long
    // after Command() had waited in vain for its write result.
    return std::async(std::launch::async, [=]() {
      auto request = pServer->ReceiveFrame(5000);
      // A missing write comes back as a text that equals no expected command, so the caller's
      // comparison fails in the test's own thread.
      if (!request) return std::string("(no write)");
      pServer->SendFrame(7, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_AT,
                         writeResult);
      for (const std::string& chunk : chunks) {
        pServer->SendFrame(7, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, chunk);
        // The pause gives the client time to take one piece before the next is sent, so that a
        // split in a test's chunks is likely to be a split for Command() as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return request->payload;
    });
  }
};

TEST_F(CppApi, SessionInitsAndReleasesTheLibrary) {
  {
    auto session = Connect();
    ASSERT_TRUE(m_pServer);
    // Port -1 is a bad parameter only to a running library; one that is not started answers
    // QERNMGR_ERR_NOT_INIT, as after the block. The check therefore needs no open port.
    EXPECT_EQ(session->PortState(-1), QERNMGR_ERR_PARAM);
  }
  // The destructor released the library and said goodbye.
  EXPECT_EQ(QERNMGR_GetPortState(0), QERNMGR_ERR_NOT_INIT);
  EXPECT_TRUE(m_pServer->WaitClosed(3000));

  try {
    qernsmgr::Session bad(m_logDir.File("missing"));
    ADD_FAILURE() << "a missing log directory was accepted";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), QERNMGR_ERR_PARAM);
    // Standard error categories are compared by address, so ResultCategory() has to return the
    // same object at each call. The number alone would not tell whose error it is.
    EXPECT_EQ(error.code().category(), qernsmgr::ResultCategory());
  }
}

TEST_F(CppApi, CommandCollectsTheAnswerHoweverItIsSplit) {
  auto session = Connect();
  ASSERT_TRUE(m_pServer);
  // The expected lines leave out the echo, blank lines and the final result. In the first case the
  // pieces join to AT+CSQ, +CSQ: 20,99, a blank line and OK; the echo and the blank line go, one
  // line stays, and OK becomes the final result.
  const struct {
    const char* szName;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string final;
  } kCases[] = {
      {"echo and answer split mid-line",
       {"AT+C", "SQ\r\r\n+CSQ: 2", "0,99\r\n\r\nO", "K\r\n"},
       {"+CSQ: 20,99"},
       "OK"},
      {"several lines in one piece, no echo",
       {"\r\nManufacturer: Qern\r\nModel: Sim\r\n\r\nOK\r\n"},
       {"Manufacturer: Qern", "Model: Sim"},
       "OK"},
      {"error with a code", {"\r\n+CME ERROR: 10\r\n"}, {}, "+CME ERROR: 10"},
      {"plain error after a line",
       {"\r\nx\r\n", "\r\nERROR\r\n"},
       {"x"},
       "ERROR"},
      // NO CARRIER during AT+CSQ is an unsolicited code: see the shared
      // table (tests/support/client_cases.toml) for it and the dial.
      {"bytes after the final line are left alone",
       {"\r\nOK\r\n+CSQ: 1,1\r\n"},
       {},
       "OK"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szName);
    // Command() blocks this thread until the answer is complete, so the device has to play its
    // part on another one.
    std::future<std::string> device = Device(c.chunks);
    const qernsmgr::CommandResult result = session->Command(7, "AT+CSQ");
    // Besides yielding the written text, with the carriage return Command() adds, get() waits
    // until the device has sent its last piece. Thus no two devices read from the one connection
    // when the next case starts.
    EXPECT_EQ(device.get(), "AT+CSQ\r");
    // A refusal by the modem is not an error of the call: for +CME ERROR: 10 the error stays
    // empty, the text is in final, and Ok() alone turns false.
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(result.lines, c.lines);
    EXPECT_EQ(result.final, c.final);
    EXPECT_EQ(result.Ok(), c.final == "OK");
  }
}

TEST_F(CppApi, CommandTimesOutWithoutAFinalLineAndReportsARefusedWrite) {
  auto session = Connect();
  ASSERT_TRUE(m_pServer);
  std::future<std::string> device = Device({"\r\n+COPS: 0\r\n"});
  const auto start = std::chrono::steady_clock::now();
  qernsmgr::CommandResult result =
      session->Command(7, "AT+COPS?", std::chrono::milliseconds(300));
  const int64_t elapsed = qern_test::ElapsedMs(start);
  EXPECT_EQ(result.error, qernsmgr::MakeErrorCode(QERNMGR_ERR_TIMEOUT));
  // A time-out does not throw away what had arrived: the line is kept and final stays empty, which
  // tells a partial answer from a finished one.
  EXPECT_EQ(result.lines, std::vector<std::string>{"+COPS: 0"});
  EXPECT_TRUE(result.final.empty());
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 5000);
  // The first device must be done before another is started on the same connection. After get()
  // the future is empty and can take the next task.
  device.get();

  // The refused write ends the command by itself, so the device has no port data to send. The
  // error then holds both the fixed message of its code and the server's own word, FAILED.
  device = Device({}, "FAILED");
  result = session->Command(7, "ATI");
  device.get();
  EXPECT_EQ(result.error, qernsmgr::MakeErrorCode(QERNMGR_ERR_REQUEST));
  EXPECT_EQ(result.error.code().message(), "request not sent or refused");
  EXPECT_EQ(result.error.text(), "FAILED");
}

TEST_F(CppApi, HandlersGetTheirOwnPortsDataAndDeviceStates) {
  auto session = Connect();
  ASSERT_TRUE(m_pServer);
  std::mutex mutex;
  std::vector<std::string> seen;  // "<handler>:<data>"
  std::vector<int32_t> states;
  // OnData() returns an error that is false on success. Each handler copies its port number, since
  // the loop variable is gone when data arrives, and takes the mutex because it shares the vectors
  // with the test's thread.
  for (int32_t port : {3, 4, 5}) {
    ASSERT_FALSE(session->OnData(port, [&, port](std::string_view data) {
      std::lock_guard<std::mutex> hold(mutex);
      seen.push_back(std::to_string(port) + ":" + std::string(data));
    }));
  }
  ASSERT_FALSE(session->OnDeviceState([&](int32_t state) {
    std::lock_guard<std::mutex> hold(mutex);
    states.push_back(state);
  }));
  // A replaced handler is not called any more; a removed one neither.
  ASSERT_FALSE(session->OnData(5, [&](std::string_view data) {
    std::lock_guard<std::mutex> hold(mutex);
    seen.push_back("5new:" + std::string(data));
  }));
  ASSERT_FALSE(session->OnData(3, nullptr));
  // Five frames go out in one piece. Port 3 has lost its handler and port 6 had none, so their
  // data must vanish; ports 4 and 5 give two entries and PULLOUT gives one state. The explicit
  // length 5 keeps the zero byte in the middle of the data.
  ASSERT_TRUE(m_pServer->Send(
      BuildFrame(3, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "three") +
      BuildFrame(4, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "four") +
      BuildFrame(5, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT,
                 std::string("fi\0ve", 5)) +
      BuildFrame(6, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "six") +
      BuildFrame(0, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, "PULLOUT")));
  ASSERT_TRUE(qern_test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(mutex);
        return seen.size() >= 2 && !states.empty();
      },
      3000));
  // The awaited calls have come by now. The short wait lets a wrong one, from a replaced or
  // removed handler, show up before the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> hold(mutex);
  // The length 10 is 5 for the prefix and 5 for the data with its zero byte; without it the text
  // would end at that byte.
  EXPECT_EQ(seen, (std::vector<std::string>{"4:four",
                                            std::string("5new:fi\0ve", 10)}));
  EXPECT_EQ(states, std::vector<int32_t>{QERNMGR_DEV_STATE_PULLOUT});
  EXPECT_EQ(session->OnData(-1, nullptr),
            qernsmgr::MakeErrorCode(QERNMGR_ERR_PARAM));
}

TEST_F(CppApi, MorePortsThanTrampolinesIsATableFullError) {
  auto session = Connect();
  ASSERT_TRUE(m_pServer);
  // Ports 0 to 31 take all 32 slots, so port 32 is the first that finds none. The failure is
  // returned as an error, not thrown.
  for (int32_t port = 0; port < 32; ++port) {
    ASSERT_FALSE(session->OnData(port, [](std::string_view) {})) << port;
  }
  EXPECT_EQ(session->OnData(32, [](std::string_view) {}),
            qernsmgr::MakeErrorCode(QERNMGR_ERR_TABLE_FULL));
  // A port that has a slot keeps working.
  EXPECT_FALSE(session->OnData(31, nullptr));
}

TEST_F(CppApi, SessionsMadeAndEndedOnSeveralThreadsAreSafe) {
  // Each thread makes and ends Sessions on its own: the library is started
  // and ended one at a time, and a Session never sees it ended under it.
  // No server: every start and end is quick.
  m_pPeer.reset();
  std::atomic<int> lFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // An exception that leaves a thread's function ends the whole process, so it is caught
        // here and counted as a failure.
        try {
          qernsmgr::Session session(m_logDir.Path());
          // If another thread's ending Session had released the library under this one, the answer
          // would be QERNMGR_ERR_NOT_INIT instead.
          if (session.PortState(-1) != QERNMGR_ERR_PARAM) ++lFailures;
          if (session.OnData(9, [](std::string_view) {})) ++lFailures;
        } catch (const std::exception&) {
          ++lFailures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(lFailures.load(), 0);
  EXPECT_EQ(QERNMGR_GetPortState(0), QERNMGR_ERR_NOT_INIT);
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  // The search goes on one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa", at 0 and at 1.
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1))
    ++n;
  return n;
}

TEST_F(CppApi, HandlerExceptionsStopInTheHeaderAndAreReportedOnce) {
  auto session = Connect();
  ASSERT_TRUE(m_pServer);
  std::atomic<int> lDataCalls{0}, lStateCalls{0};
  // The counter goes up before the throw, so a call that fails is still counted. This handler
  // throws a standard exception, whose text the report can quote; the int thrown by the other one
  // has no text and is reported as unknown.
  ASSERT_FALSE(session->OnData(3, [&](std::string_view) {
    ++lDataCalls;
    throw std::runtime_error("handler failed");
  }));
  ASSERT_FALSE(session->OnDeviceState([&](int32_t) {
    ++lStateCalls;
    throw 42;
  }));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        m_pServer->SendFrame(3, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "x"));
    ASSERT_TRUE(m_pServer->SendFrame(0, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                                     "PULLOUT"));
  }
  const bool bAllCalled = qern_test::WaitUntil(
      [&] { return lDataCalls == 3 && lStateCalls == 3; }, 5000);
  // The capture is ended before the assertion that may leave the test, since googletest allows one
  // stderr capture at a time and a later one would abort.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bAllCalled) << lDataCalls << " " << lStateCalls;
  EXPECT_EQ(Count(err, "a data handler threw an exception (handler failed)"), 1)
      << err;
  EXPECT_EQ(Count(err,
                  "a device-state handler threw an exception (unknown "
                  "exception)"),
            1)
      << err;
  // Nothing reached the library's own catch.
  EXPECT_EQ(LogCount("data callback for port 3 threw an exception; ignored"),
            0);
  EXPECT_FALSE(LogContains("device-state callback threw"));
}

TEST_F(CppApi, AReplacedDataHandlerNeverRunsAfterOnDataReturned) {
  auto session = Connect();
  ASSERT_TRUE(m_pServer);
  std::atomic<bool> bStop{false};
  // The steady stream of data makes it likely that a handler is running at the moment it is
  // replaced. The loop also ends when a send fails, so a lost connection does not keep it going.
  std::thread flood([&] {
    const std::string frames =
        BuildFrame(3, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "x") +
        BuildFrame(3, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "y");
    while (!bStop && m_pServer->Send(frames)) {
    }
  });
  std::atomic<int> lRetired{0}, lLateCalls{0}, lCalls{0};
  auto handler = [&](int i) {
    return [&, i](std::string_view) {
      ++lCalls;
      // A handler numbered at or below lRetired has been replaced. Once OnData() for handler 5 has
      // returned, lRetired is 4, and a call of handler 4 from then on is late.
      if (i <= lRetired) ++lLateCalls;
    };
  };
  ASSERT_FALSE(session->OnData(3, handler(1)));
  // Swapping starts once data is flowing; otherwise all the swaps could be over before the first
  // call, and the test would prove nothing.
  ASSERT_TRUE(qern_test::WaitUntil([&] { return lCalls > 0; }, 5000));
  for (int i = 2; i <= 3000; ++i) {
    ASSERT_FALSE(session->OnData(3, handler(i)));
    lRetired = i - 1;  // OnData(i) returned: handler i-1 is done
  }
  // The count is taken before the flood stops, so it covers calls made up to the end of the
  // swapping and not those that come later.
  const int lCallsWhileSwapping = lCalls;
  bStop = true;
  flood.join();
  EXPECT_GT(lCallsWhileSwapping, 1);
  EXPECT_EQ(lLateCalls.load(), 0);
}

TEST_F(CppApi, CommandDropsWhatATimedOutCommandLeft) {
  auto session = Connect();
  ASSERT_TRUE(m_pServer);
  // The device answers AT+COPS? late: its OK comes after the command gave
  // up, just before the next command is written.
  std::promise<void> firstReturned;
  std::future<void> returned = firstReturned.get_future();
  qern_test::PeerClient* pServer = m_pServer.get();
  std::future<std::string> device = std::async(std::launch::async, [&] {
    std::string writes;
    auto first = pServer->ReceiveFrame(5000);
    if (!first) return std::string("(no write)");
    writes += first->payload;
    pServer->SendFrame(7, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_AT, "SUCCEED");
    pServer->SendFrame(7, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT,
                       "\r\n+COPS: 0\r\n");
    // The late OK must wait until the first command has returned. Sent earlier, it would complete
    // that command, and there would be no time-out to test.
    returned.wait();
    // If this OK were kept, the second command would end on it at once, with no lines, before the
    // device had answered.
    pServer->SendFrame(7, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "\r\nOK\r\n");
    auto second = pServer->ReceiveFrame(5000);
    if (!second) return writes + "(no second write)";
    writes += second->payload;
    pServer->SendFrame(7, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_AT, "SUCCEED");
    pServer->SendFrame(7, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT,
                       "\r\nModel: Sim\r\n\r\nOK\r\n");
    return writes;
  });
  qernsmgr::CommandResult result =
      session->Command(7, "AT+COPS?", std::chrono::milliseconds(200));
  firstReturned.set_value();
  EXPECT_EQ(result.error, qernsmgr::MakeErrorCode(QERNMGR_ERR_TIMEOUT));
  EXPECT_EQ(result.lines, std::vector<std::string>{"+COPS: 0"});
  result = session->Command(7, "ATI");
  // Both writes reached the device in order, so the second result belongs to a command that was
  // really sent.
  EXPECT_EQ(device.get(), "AT+COPS?\rATI\r");
  EXPECT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.lines, std::vector<std::string>{"Model: Sim"});
  EXPECT_EQ(result.final, "OK");
}

TEST_F(CppApi, CommandTimeOutBoundsAWriteWithoutResult) {
  auto session = Connect();
  ASSERT_TRUE(m_pServer);
  // The server takes the write and never answers it.
  std::future<std::optional<qern_test::ReceivedFrame>> write = std::async(
      std::launch::async, [&] { return m_pServer->ReceiveFrame(5000); });
  const auto start = std::chrono::steady_clock::now();
  const qernsmgr::CommandResult result =
      session->Command(7, "AT", std::chrono::milliseconds(200));
  const int64_t elapsed = qern_test::ElapsedMs(start);
  EXPECT_EQ(result.error, qernsmgr::MakeErrorCode(QERNMGR_ERR_TIMEOUT));
  // The cause tells that a time-out was behind the error, here while the write's result was still
  // awaited.
  EXPECT_EQ(result.error.cause(), QERNMGR_WHY_TIMEOUT);
  EXPECT_GE(elapsed, 200);
  EXPECT_LT(elapsed, 900);  // the library alone waits 1 s for the result
  // The write did arrive, so the time-out came from the silent server and not from a request that
  // was never sent.
  ASSERT_TRUE(write.get());
}

}  // namespace
