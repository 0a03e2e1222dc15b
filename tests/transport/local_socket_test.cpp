// The pipe client against the scripted peer over the real pipe / socket.
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "transport_fixture.h"

using qern_test::BuildFrame;
using qern_test::DecodeFrames;
using qern_test::ElapsedMs;
using qern_test::PeerClient;
using qern_test::PeerOptions;
using qern_test::ScriptedPeer;
using qern_test::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// The length comes from lLength and not from a terminator, so zero bytes inside a message survive
// the copy. pRead must not be null: callers assert the read first. The caller still owns the
// block.
std::string Bytes(const S_READ_DATA* pRead) {
  return std::string(pRead->pBuffer, static_cast<size_t>(pRead->lLength));
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // The letters repeat after 26 bytes, so a cut or shifted message compares unequal: size 28 ends
  // in "ZAB", size 0 gives an empty string.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 26);
  return bytes;
}

}  // namespace

TEST_F(TransportTest, WithoutServerEverythingFailsAtOnce) {
  auto start = Clock::now();
  EXPECT_FALSE(m_socket.ConnectServer(m_strName.c_str()));
  // A missing server has to fail on the open itself. The limit lies far below kBusyFailureMinMs,
  // so falling into the busy wait would show here.
  EXPECT_LT(ElapsedMs(start), 500);
  EXPECT_EQ(m_log.Count(kOpenFailed), 1);
  EXPECT_FALSE(m_socket.IsConnected());

  EXPECT_EQ(m_socket.SendData("AT\r", 3), -1);
  // The raw string expects a backslash and an r: the log writes the carriage return in escaped
  // form.
  std::string line =
      m_log.Find(R"(SendData failed, data = AT\r, len = 3, err = )");
  EXPECT_NE(line.find("(m_hPipe == INVALID_HANDLE_VALUE)"), std::string::npos)
      << line;

  // The read logs its entry before it finds that there is no connection, so both lines appear once
  // although nothing was read.
  EXPECT_EQ(m_socket.GetData(), nullptr);
  EXPECT_EQ(m_log.Count(kReadEnter), 1);
  EXPECT_EQ(m_log.Count(kDisconnected), 1);
}

TEST_F(TransportTest, BusyServerIsRetriedThenRefused) {
  PeerOptions options;
  options.bAllBusy = true;
  ScriptedPeer peer(m_strName, options);
  auto start = Clock::now();
  EXPECT_FALSE(m_socket.ConnectServer(m_strName.c_str()));
  int64_t elapsed = ElapsedMs(start);
  // The least time differs by platform: about 5900 ms where the client sleeps three times, about
  // 1900 ms where a single wait times out. The upper limit of 30000 ms only catches a retry that
  // does not end.
  EXPECT_GE(elapsed, expect::kBusyFailureMinMs);
  EXPECT_LT(elapsed, 5 * 6000);
  // However many opens were tried, the failure is logged once for the whole call.
  EXPECT_EQ(m_log.Count(kOpenFailed), 1);
  EXPECT_FALSE(m_socket.IsConnected());
}

TEST_F(TransportTest, AbortFlagEndsBusyRetryPromptly) {
  PeerOptions options;
  options.bAllBusy = true;
  ScriptedPeer peer(m_strName, options);
  std::atomic<bool> abort{false};
  // The thread holds a reference to abort, so it is joined before the flag goes out of scope and
  // before the checks.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abort = true;
  });
  auto start = Clock::now();
  EXPECT_FALSE(m_socket.ConnectServer(m_strName.c_str(), &abort));
  int64_t elapsed = ElapsedMs(start);
  stopper.join();
  // The 300 ms sleep may begin slightly before the clock is read, hence 10 ms of slack. The upper
  // limit is shorter than one 2000 ms wait: the flag has to end a wait under way, not just stop
  // the next one.
  EXPECT_GE(elapsed, 290);
  EXPECT_LT(elapsed, 1000);
  EXPECT_EQ(m_log.Count(kOpenFailed), 1);
}

TEST_F(TransportTest, FramesTravelBothWaysAsWholeMessages) {
  ScriptedPeer peer(m_strName);
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  EXPECT_TRUE(m_socket.IsConnected());

  std::string request =
      BuildFrame(3, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, "OPEN");
  // A frame is a 32-byte header plus its payload, so "OPEN" makes 32 + 4 = 36. SendData returns
  // the bytes written, header included.
  EXPECT_EQ(
      m_socket.SendData(request.data(), static_cast<int32_t>(request.size())),
      36);
  // The frame starts with the port number: only its non-zero low byte shows.
  EXPECT_EQ(m_log.Count(R"(SendData data = \x03, len = 36, sended = 36)"), 1);
  auto frame = client->ReceiveFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.lPort, 3);
  EXPECT_EQ(frame->header.lCommandType, COMMAND_TYPE_CONTROL);
  EXPECT_EQ(frame->payload, "OPEN");

  // Two frames in one message arrive as that one message.
  std::string answer =
      BuildFrame(65, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, "SUCCEED") +
      BuildFrame(65, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "OK\r\n");
  ASSERT_TRUE(client->Send(answer));
  // The caller owns what GetData returns; the unique_ptr frees it even when an assertion leaves
  // the test early.
  std::unique_ptr<S_READ_DATA> read(m_socket.GetData());
  ASSERT_TRUE(read);
  EXPECT_EQ(Bytes(read.get()), answer);
  EXPECT_EQ(DecodeFrames(Bytes(read.get())).size(), 2u);
  // 75 is (32 + 7) + (32 + 4). Port 65 is the byte 'A' followed by zero bytes, so the logged text
  // stops after one letter while the length counts both frames.
  EXPECT_EQ(m_log.Count("GetData,data: A, len = 75 "), 1);
}

// A burst is read as it comes, mostly from what is already queued: every
// message whole, once and in order. With nothing left the read waits (it
// neither returns early nor keeps going), takes the next message when it
// comes, and a CancelRead still ends such a wait.
TEST_F(TransportTest, ABurstArrivesWholeAndInOrderThenTheReadWaits) {
  ScriptedPeer peer(m_strName);
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  constexpr int kMessages = 2000;
  // The index makes each message different, which exposes a lost, doubled or swapped one, and
  // keeps it from being empty: an empty message would end the connection. Message 100 is
  // "100:ABC", as 100 % 97 = 3.
  auto message = [](int i) {
    return std::to_string(i) + ":" + Pattern(static_cast<size_t>(i % 97));
  };
  // Sending runs beside the reading because 2000 messages may not fit into the pipe's buffer; sent
  // first from this thread, they could block with no one reading.
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i)
      if (!client->Send(message(i))) return;
  });
  int lReceived = 0;
  // A mismatch leaves the loop instead of asserting inside it: returning from the test with the
  // sender still joinable would terminate the process. The count is asserted after the join.
  for (; lReceived < kMessages; ++lReceived) {
    std::unique_ptr<S_READ_DATA> read(m_socket.GetData());
    if (!read || Bytes(read.get()) != message(lReceived)) break;
  }
  sender.join();
  ASSERT_EQ(lReceived, kMessages);

  // StartBlockedReader also checks that the read is still pending after 100 ms, which shows that
  // the burst left nothing extra in the queue.
  auto reader = StartBlockedReader();
  ASSERT_TRUE(client->Send("late"));
  ASSERT_TRUE(reader->WaitDone(2000));
  ASSERT_TRUE(reader->Result());
  EXPECT_EQ(Bytes(reader->Result()), "late");

  auto waiting = StartBlockedReader();
  // The connection is healthy and idle here, so the null result and the logged code can come only
  // from the cancel.
  m_socket.CancelRead();
  ASSERT_TRUE(waiting->WaitDone(2000));
  EXPECT_EQ(waiting->Result(), nullptr);
  EXPECT_EQ(m_log.Count(ReadFailedLine(expect::kCancelledError)), 1);
}

// Up to 10240 bytes a message is delivered; a longer one is skipped with a
// log line, the connection stays and the message behind it comes; an empty
// one loses the connection.
TEST_F(TransportTest, MessageSizeDecidesDeliverySkipOrLoss) {
  enum class Outcome { kDelivered, kSkipped, kLost };
  struct Case {
    size_t size;
    Outcome outcome;
  };
  const Case cases[] = {{1, Outcome::kDelivered},
                        {10240, Outcome::kDelivered},
                        {10241, Outcome::kSkipped},
                        {65536, Outcome::kSkipped},
                        {0, Outcome::kLost}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Each case gets a new server on the same name; the old one is destroyed at the end of the
    // loop body. A delivered or skipped case leaves m_socket connected, and the next Connect
    // replaces that handle.
    ScriptedPeer peer(m_strName);
    auto client = Connect(peer);
    ASSERT_TRUE(client);
    // One log serves all the cases, so counts are compared with those taken before the case and
    // not with fixed numbers.
    const int failedBefore = m_log.CountPrefix("GetData failed! err = (");
    const std::string skippedLine = "GetData skipped a message of " +
                                    std::to_string(c.size) +
                                    " bytes (more than 10240)";
    const int skippedBefore = m_log.Count(skippedLine);
    const std::string message = Pattern(c.size);
    const std::string behind = "behind";
    // A long message may wait for the reader: sent from another thread.
    std::future<bool> sent = std::async(std::launch::async, [&] {
      // The second message is sent only in the skip cases. In the others it would stay unread, and
      // the single GetData below is meant to meet the sized message.
      return client->Send(message) &&
             (c.outcome != Outcome::kSkipped || client->Send(behind));
    });
    std::unique_ptr<S_READ_DATA> read(m_socket.GetData());
    // The result is fetched after the read: a 65536-byte Send may not return until GetData has
    // drained it, so waiting for it first could hang.
    EXPECT_TRUE(sent.get());
    if (c.outcome != Outcome::kLost) {
      ASSERT_TRUE(read);
      // For 10241 bytes the same GetData call passes over the long message and returns "behind";
      // the caller does not see a null in between.
      EXPECT_EQ(Bytes(read.get()),
                c.outcome == Outcome::kDelivered ? message : behind);
      EXPECT_TRUE(m_socket.IsConnected());
      // The comparison adds 1 for a skipped message and 0 for a delivered one.
      EXPECT_EQ(m_log.Count(skippedLine),
                skippedBefore + (c.outcome == Outcome::kSkipped));
      EXPECT_EQ(m_log.CountPrefix("GetData failed! err = ("), failedBefore);
      continue;
    }
    // The zero-byte message gives null and one failure line, and the client counts as disconnected
    // although the server has not closed its end.
    EXPECT_EQ(read, nullptr);
    EXPECT_FALSE(m_socket.IsConnected());
    EXPECT_EQ(m_log.CountPrefix("GetData failed! err = ("), failedBefore + 1);
    // Lost: the next read does not touch the pipe, the message never comes.
    int disconnected = m_log.Count(kDisconnected);
    EXPECT_EQ(m_socket.GetData(), nullptr);
    EXPECT_EQ(m_log.Count(kDisconnected), disconnected + 1);
    m_socket.ClosePipe();
  }
}

TEST_F(TransportTest, MessageStartingWithZeroIsDeliveredUnchanged) {
  ScriptedPeer peer(m_strName);
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  // The length 6 is needed: built from the literal alone, the string would end at its leading zero
  // and be empty.
  const std::string message("\0AT\0\r\n", 6);
  ASSERT_TRUE(client->Send(message));
  std::unique_ptr<S_READ_DATA> read(m_socket.GetData());
  ASSERT_TRUE(read);
  EXPECT_EQ(Bytes(read.get()), message);
  // The logged text stops at the first zero byte and so is empty, while len still reports all 6
  // bytes.
  EXPECT_EQ(m_log.Count("GetData,data: , len = 6 "), 1);
}

TEST_F(TransportTest, ServerClosingWakesBlockedReaderWithNull) {
  ScriptedPeer peer(m_strName);
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  auto reader = StartBlockedReader();
  client->Drop();
  // Result() may be read only after the reader is done, so the wait is asserted and not just
  // expected.
  ASSERT_TRUE(reader->WaitDone(2000));
  EXPECT_EQ(reader->Result(), nullptr);
  EXPECT_FALSE(m_socket.IsConnected());
  EXPECT_EQ(m_log.Count(ReadFailedLine(expect::kPeerClosedError)), 1);

  auto start = Clock::now();
  EXPECT_EQ(m_socket.GetData(), nullptr);
  // Once the loss is noted, GetData returns without waiting. The disconnected line is counted once
  // because the first read began while still connected.
  EXPECT_LT(ElapsedMs(start), 100);
  EXPECT_EQ(m_log.Count(kDisconnected), 1);
}

TEST_F(TransportTest, WriteAfterServerLeftFailsAndCloses) {
  ScriptedPeer peer(m_strName);
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  auto reader = StartBlockedReader();
  client->Drop();
  peer.StopListening();

  std::string frame = BuildFrame(1, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "AT");
  // 34 is the 32-byte header plus "AT". The reader may notice the loss before or after this write;
  // both orders have to end in -1 and a closed pipe.
  EXPECT_EQ(m_socket.SendData(frame.data(), 34), -1);
  EXPECT_EQ(
      m_log.CountPrefix(R"(SendData failed, data = \x01, len = 34, err = )"),
      1);
  ASSERT_TRUE(reader->WaitDone(2000));
  EXPECT_EQ(reader->Result(), nullptr);
  EXPECT_FALSE(m_socket.IsConnected());

  // The pipe is closed now: the next write does not try it.
  EXPECT_EQ(m_socket.SendData(frame.data(), 34), -1);
  EXPECT_EQ(
      m_log.CountPrefix(R"(SendData failed, data = \x01, len = 34, err = )"),
      2);
  // With the reader finished, no other thread writes to the log, so the last entry belongs to the
  // second SendData. Its text shows that the handle was already invalid.
  const std::string last = m_log.Texts().back();
  EXPECT_NE(last.find("(m_hPipe == INVALID_HANDLE_VALUE)"), std::string::npos)
      << last;
}

TEST_F(TransportTest, ClosePipeEndsBlockedReadWithin100ms) {
  ScriptedPeer peer(m_strName);
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  auto reader = StartBlockedReader();
  // The clock starts before the close. WaitDone allows 2000 ms so that a slow wake-up fails on the
  // measured time rather than on the wait.
  auto start = Clock::now();
  m_socket.ClosePipe();
  ASSERT_TRUE(reader->WaitDone(2000));
  EXPECT_LT(ElapsedMs(start), 100);
  EXPECT_EQ(reader->Result(), nullptr);
  EXPECT_FALSE(m_socket.IsConnected());
  // Only the prefix is matched: the test leaves open which error code a close under a pending read
  // gives.
  EXPECT_EQ(m_log.CountPrefix("GetData failed! err = ("), 1);
  EXPECT_TRUE(client->WaitClosed());
}

TEST_F(TransportTest, CancelReadEndsBlockedReadButKeepsThePipe) {
  ScriptedPeer peer(m_strName);
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  auto reader = StartBlockedReader();
  auto start = Clock::now();
  m_socket.CancelRead();
  ASSERT_TRUE(reader->WaitDone(2000));
  EXPECT_LT(ElapsedMs(start), 100);
  EXPECT_EQ(reader->Result(), nullptr);
  // After a cancel, IsConnected() is false although the handle is still open. It tells whether
  // reads go on, not whether a write can succeed, as the farewell below shows.
  EXPECT_FALSE(m_socket.IsConnected());
  EXPECT_EQ(m_log.Count(ReadFailedLine(expect::kCancelledError)), 1);

  // A read after the cancel returns at once; the farewell still goes out.
  EXPECT_EQ(m_socket.GetData(), nullptr);
  EXPECT_EQ(m_log.Count(kDisconnected), 1);
  std::string farewell = BuildFrame(2, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                                    "CLIENT_DISCONNECT");
  EXPECT_EQ(
      m_socket.SendData(farewell.data(), static_cast<int32_t>(farewell.size())),
      static_cast<int32_t>(farewell.size()));
  auto frame = client->ReceiveFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "CLIENT_DISCONNECT");
  // CancelRead leaves the handle open, so the server sees the end only after this call. The order
  // for leaving is cancel, farewell, close.
  m_socket.ClosePipe();
  EXPECT_TRUE(client->WaitClosed());
}

TEST_F(TransportTest, CancelReadWithoutReaderDoesNotHitTheNextConnection) {
  ScriptedPeer peer(m_strName);
  auto first = Connect(peer);
  ASSERT_TRUE(first);
  // No read is pending, so the cancel has only the client's own state to act on. Connecting again
  // has to clear that state, or the read of "late" would return null at once.
  m_socket.CancelRead();
  EXPECT_FALSE(m_socket.IsConnected());
  auto second = Connect(peer);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Send("late"));
  std::unique_ptr<S_READ_DATA> read(m_socket.GetData());
  ASSERT_TRUE(read);
  EXPECT_EQ(Bytes(read.get()), "late");
}

TEST_F(TransportTest, ReconnectReplacesHandleUnderBlockedReader) {
  ScriptedPeer peer(m_strName);
  auto first = Connect(peer);
  ASSERT_TRUE(first);
  auto reader = StartBlockedReader();
  // Connecting again on the same socket must end the pending read and close the old handle before
  // the new one takes its place. The reader gets null, and the first client sees its pipe close.
  auto second = Connect(peer);
  ASSERT_TRUE(second);
  ASSERT_TRUE(reader->WaitDone(2000));
  EXPECT_EQ(reader->Result(), nullptr);
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_EQ(peer.ConnectionCount(), 2);

  // The reader's failure came before the new connection was installed.
  EXPECT_TRUE(m_socket.IsConnected());
  // Both directions are tried on the new connection, as a late effect of the old reader could
  // break either one.
  ASSERT_TRUE(second->Send("again"));
  std::unique_ptr<S_READ_DATA> read(m_socket.GetData());
  ASSERT_TRUE(read);
  EXPECT_EQ(Bytes(read.get()), "again");
  EXPECT_EQ(m_socket.SendData("hi", 2), 2);
  EXPECT_EQ(second->Receive().value_or(""), "hi");
}

TEST_F(TransportTest, WriteThatMustWaitIsNotThrownAway) {
  PeerOptions options;
  options.lBufferSize = 4096;
  ScriptedPeer peer(m_strName, options);
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  // More than the pipe buffer (Windows) or the socket's send buffer (Linux,
  // about 200 KiB) holds.
  constexpr int kMessages = 400;
  const std::string payload(1000, 'w');
  // The writer thread alone fills results and writerMs; the test reads them after the join and
  // needs no lock.
  std::vector<int32_t> results;
  auto start = Clock::now();
  int64_t writerMs = 0;
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      // The port number doubles as a sequence number modulo 256, so frame 256 carries port 0
      // again. The receiving loop compares it to catch lost or reordered frames.
      std::string frame =
          BuildFrame(i % 256, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, payload);
      results.push_back(
          m_socket.SendData(frame.data(), static_cast<int32_t>(frame.size())));
    }
    writerMs = ElapsedMs(start);
  });
  // The peer reads only later: some write has to wait for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // 400 frames of 1032 bytes are 412800 bytes, about twice the 200 KiB named above. The loop
  // breaks on a timeout rather than asserting, so that the writer is still joined.
  int received = 0;
  for (; received < kMessages; ++received) {
    auto frame = client->ReceiveFrame(5000);
    if (!frame) break;
    EXPECT_EQ(frame->header.lPort, received % 256);
    EXPECT_EQ(frame->payload.size(), payload.size());
  }
  writer.join();
  EXPECT_EQ(received, kMessages);
  // The peer starts reading after 400 ms, and the limit leaves 50 ms of slack. A writer done
  // sooner would mean the data fitted the buffers and the test proved nothing.
  EXPECT_GE(writerMs, 350) << "no write had to wait";
  for (int32_t result : results) EXPECT_EQ(result, 1032);
  EXPECT_TRUE(m_socket.IsConnected());
  EXPECT_EQ(m_log.CountPrefix("SendData failed"), 0);
}

TEST_F(TransportTest, WriteThatNeverCompletesFailsAfterItsBound) {
  PeerOptions options;
  options.lBufferSize = 4096;
  ScriptedPeer peer(m_strName, options);
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  // A read is pending during the writes, so the test also covers what a failed write does to a
  // reader on the same handle.
  auto reader = StartBlockedReader();
  const std::string frame = BuildFrame(7, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT,
                                       std::string(1000, 'x'));
  int64_t failedCallMs = 0;
  int sent = 0;
  // The peer does not read, so the buffers fill up and one send gets stuck. The limit of 1000
  // frames, about 1 MB, keeps the loop finite.
  for (; sent < 1000; ++sent) {
    // The clock is restarted for each call: only the failing write's own wait is measured, not the
    // sends before it.
    auto start = Clock::now();
    int32_t result =
        m_socket.SendData(frame.data(), static_cast<int32_t>(frame.size()));
    if (result < 0) {
      failedCallMs = ElapsedMs(start);
      break;
    }
  }
  EXPECT_LT(sent, 1000);
  EXPECT_GE(failedCallMs, 4900);
  EXPECT_LT(failedCallMs, 5 * 5000);
  EXPECT_EQ(
      m_log.CountPrefix(R"(SendData failed, data = \x07, len = 1032, err = )"),
      1);
  // The timed-out write closes the pipe, which ends the pending read with null and lets the peer
  // see the close.
  ASSERT_TRUE(reader->WaitDone(2000));
  EXPECT_EQ(reader->Result(), nullptr);
  EXPECT_FALSE(m_socket.IsConnected());
  EXPECT_TRUE(client->WaitClosed(5000));
}

// Reads, writes, closes and reconnects from four threads at once; run under
// the sanitizers this shows that no operation meets a closed or replaced
// handle.
TEST_F(TransportTest, ConcurrentCloseAndReconnectStaySafe) {
  ScriptedPeer peer(m_strName);
  ASSERT_TRUE(m_socket.ConnectServer(m_strName.c_str()));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::unique_ptr<S_READ_DATA> read(m_socket.GetData());
      if (read)
        ++reads;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread writer([&] {
    while (!stop) {
      m_socket.SendData("ping", 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Cancel and close alternate with unequal pauses of 7 and 5 ms, so they fall at changing points
  // of the other threads' calls.
  std::thread closer([&] {
    while (!stop) {
      m_socket.CancelRead();
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
      m_socket.ClosePipe();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::unique_ptr<PeerClient> client;
  auto start = Clock::now();
  while (ElapsedMs(start) < 1500) {
    m_socket.ConnectServer(m_strName.c_str());
    // Replacing the last client drops it: the server leaves as well.
    client = peer.Accept(200);
    // Accept may give null, since the closer can end a connection at any moment. The results of
    // the connect and the send are ignored for the same reason.
    if (client) client->Send("pong");
  }
  // The flag comes first so that the loops end after their current call. The cancel and close then
  // wake a reader blocked in GetData, which would otherwise keep its join waiting.
  stop = true;
  m_socket.CancelRead();
  m_socket.ClosePipe();
  reader.join();
  writer.join();
  closer.join();
  // This guards against an empty pass: if connecting had mostly failed, the threads would hardly
  // have met a replaced handle.
  EXPECT_GT(peer.ConnectionCount(), 5);
}
