// The daemon's requests, writes, port data and notifications, seen by raw
// clients, with ptys standing in for a modem's interfaces.
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "daemon_fixture.h"

namespace daemontest {
namespace {

// The first two names differ only in the interface part, so the daemon lists them as two ports of
// one device, shown as "Acme Modem X100 SN123": without the "usb-" prefix and the interface
// suffix, and with spaces for underscores. The third name makes a second device, "Other Dongle
// 77".
constexpr const char kModemIf0[] = "usb-Acme_Modem_X100_SN123-if00-port0";
constexpr const char kModemIf2[] = "usb-Acme_Modem_X100_SN123-if02-port0";
constexpr const char kDongle[] = "usb-Other_Dongle_77-if00-port0";

using DaemonProtocol = DaemonFixture;

// The ttys are plugged in before the daemon starts and the list is requested once, without
// polling, so the very first answer must already hold all three ports.
TEST_F(DaemonProtocol, EnumerateGroupsInterfacesByDevice) {
  auto if0 = Plug(kModemIf0);
  auto if2 = Plug(kModemIf2);
  auto dongle = Plug(kDongle);
  StartDaemon();
  auto client = Connect();

  // Read before the request goes out, so it is a lower bound for the answer's time stamp; the
  // comparison below allows one millisecond of slack.
  const double before = WallClockMs();
  std::optional<Frame> answer = client->Request(0, "ENUMERATE");
  ASSERT_TRUE(answer);
  EXPECT_EQ(0, answer->port);
  EXPECT_EQ(kControl, answer->command);
  EXPECT_EQ(kDataControl, answer->dataType);
  EXPECT_EQ(0, answer->milliseconds);
  EXPECT_GE(answer->timeStamp, before - 1.0);
  EXPECT_TRUE(client->protocolErrors().empty()) << client->protocolErrors()[0];

  std::vector<EnumDevice> devices;
  ASSERT_TRUE(DecodeEnumerate(answer->payload, &devices));
  ASSERT_EQ(2u, devices.size());
  // Devices are sorted by port number, not by name, so the test takes either order. If neither
  // device has the expected name, `modem` falls back to the second one and the name checks below
  // fail.
  const EnumDevice& modem =
      devices[0].name == "Acme Modem X100 SN123" ? devices[0] : devices[1];
  const EnumDevice& other = &modem == &devices[0] ? devices[1] : devices[0];
  EXPECT_EQ("Acme Modem X100 SN123", modem.name);
  EXPECT_EQ("Other Dongle 77", other.name);
  ASSERT_EQ(2u, modem.ports.size());
  ASSERT_EQ(1u, other.ports.size());
  EXPECT_EQ(if0->slavePath(), modem.ports[0].path);
  EXPECT_EQ(if2->slavePath(), modem.ports[1].path);
  EXPECT_EQ(dongle->slavePath(), other.ports[0].path);
  std::vector<int32_t> numbers = {modem.ports[0].number, modem.ports[1].number,
                                  other.ports[0].number};
  for (int32_t number : numbers) {
    EXPECT_GE(number, 0);
    EXPECT_LE(number, 255);
  }
  // `unique` only finds neighbouring duplicates, hence the sort; it returns the end iterator
  // exactly when no number occurs twice.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers.end(), std::unique(numbers.begin(), numbers.end()));
  for (const EnumDevice& device : devices)
    for (const EnumPort& port : device.ports) EXPECT_EQ(0, port.open);
  // Entries come in order of their first port.
  EXPECT_LT(devices[0].ports[0].number, devices[1].ports[0].number);
}

// Forty devices with long names do not fit into one answer. The payload may be 1949 to 2048 bytes
// long: the limit is kept, and fewer than 100 bytes are left unused.
TEST_F(DaemonProtocol, LongListIsCutToWhatTheLibraryDecodes) {
  std::vector<std::unique_ptr<PtyInterface>> modems;
  for (int i = 0; i < 40; ++i)
    modems.push_back(Plug("usb-Acme_Corporation_Modem_X100_Long_Name_SN" +
                          std::to_string(1000 + i) + "-if00-port0"));
  StartDaemon();
  auto client = Connect();
  std::optional<Frame> answer = client->Request(0, "ENUMERATE");
  ASSERT_TRUE(answer);
  EXPECT_LE(answer->payload.size(), 2048u);
  EXPECT_GT(answer->payload.size(), 2048u - 100)
      << "cut no earlier than needed";
  std::vector<EnumDevice> devices;
  ASSERT_TRUE(DecodeEnumerate(answer->payload, &devices))
      << "counts match what is sent";
  EXPECT_LT(devices.size(), 40u);
  EXPECT_GT(devices.size(), 10u);
  // A device must not be listed without its port, which is what a cut in the middle of an entry
  // would leave behind.
  for (const EnumDevice& device : devices) EXPECT_EQ(1u, device.ports.size());
  EXPECT_EQ(1u, m_daemon->CountInLog("ENUMERATE answer cut to 2048 bytes"));
}

TEST_F(DaemonProtocol, EmptyEnumerateIsACountOfZero) {
  StartDaemon();
  auto client = Connect();
  std::optional<Frame> answer = client->Request(0, "ENUMERATE");
  ASSERT_TRUE(answer);
  // The four bytes are the device count alone, with no entry after it.
  EXPECT_EQ(std::string(4, '\0'), answer->payload);
}

// Follows one port through its whole life: free, open, a write in each direction, closed, free
// again. Each step relies on the state the step before it left.
TEST_F(DaemonProtocol, OpenWriteReceiveClose) {
  auto modem = Plug(kModemIf0);
  StartDaemon();
  auto client = Connect();
  const int32_t port = WaitForPort(*client, modem->slavePath());
  ASSERT_GE(port, 0);

  EXPECT_EQ("PORTFREE", client->RequestText(port, "GETPORTSTATE"));
  std::optional<Frame> opened = client->Request(port, "OPEN");
  ASSERT_TRUE(opened);
  EXPECT_EQ("SUCCEED", opened->Text());
  EXPECT_EQ(7, opened->size);  // no terminator on the wire
  EXPECT_EQ(port, opened->port);
  EXPECT_EQ("PORTOPEN", client->RequestText(port, "GETPORTSTATE"));
  EXPECT_EQ(1, Enumerate(*client)[0].ports[0].open);
  EXPECT_NE(std::string::npos, m_daemon->Log().find("opened by pid"));

  // Client -> device, answered with a write result for the port.
  ASSERT_TRUE(client->SendWrite(port, "ATI\r"));
  // `SendWrite` does not wait for the result, so the frame can be fetched here and its port number
  // checked, which the text returned by `Write` would not show.
  std::optional<Frame> result = client->NextMatching(
      [](const Frame& f) { return f.command == kSendResult; }, 2000);
  ASSERT_TRUE(result);
  EXPECT_EQ("SUCCEED", result->Text());
  EXPECT_EQ(port, result->port);
  // Raw mode: the bytes arrive unchanged ("\r" not turned into "\n").
  EXPECT_EQ("ATI\r", modem->Read(4, 2000));

  // Device -> client, as port data of the port.
  ASSERT_TRUE(modem->Write("Acme X100\r\nOK\r\n"));
  std::optional<Frame> data = client->NextMatching(
      [](const Frame& f) { return f.command == kPortData; }, 2000);
  ASSERT_TRUE(data);
  EXPECT_EQ(port, data->port);
  EXPECT_EQ(kDataAt, data->dataType);
  std::string received = data->payload;
  // A tty is a byte stream, so the 15 bytes may arrive in more than one frame. If the first one
  // held 9, this call collects the other 6; if it held them all, it asks for 0. The subtraction
  // cannot wrap, because the device sent no more than 15 bytes.
  received += client->PortData(port, 15 - received.size(), 2000);
  EXPECT_EQ("Acme X100\r\nOK\r\n", received);

  EXPECT_EQ("SUCCEED", client->RequestText(port, "CLOSE"));
  EXPECT_EQ("PORTFREE", client->RequestText(port, "GETPORTSTATE"));
  EXPECT_EQ("FAILED: port not open", client->Write(port, "AT\r"));
  EXPECT_TRUE(client->protocolErrors().empty());
}

TEST_F(DaemonProtocol, LargeDeviceOutputIsSplitIntoFrames) {
  auto modem = Plug(kModemIf0);
  StartDaemon();
  auto client = Connect();
  const int32_t port = WaitForPort(*client, modem->slavePath());
  ASSERT_EQ("SUCCEED", client->RequestText(port, "OPEN"));

  std::string sent;
  // The running number makes each line different, so a lost, repeated or swapped piece shows in
  // the comparison. The loop ends at the first length of 30000 or more; with at most 10208 bytes
  // in a frame, that takes at least three frames.
  for (int i = 0; sent.size() < 30000; ++i)
    sent += "+CMGL: " + std::to_string(i) + ",\"REC READ\"\r\n";
  ASSERT_TRUE(modem->Write(sent));
  std::string received;
  size_t largest = 0;
  while (received.size() < sent.size()) {
    std::optional<Frame> frame = client->NextMatching(
        [](const Frame& f) { return f.command == kPortData; }, 3000);
    // The wait starts anew for each frame. When one fails to come, the loop ends and the
    // comparison below reports what is missing.
    if (!frame) break;
    largest = std::max(largest, frame->payload.size());
    received += frame->payload;
  }
  EXPECT_EQ(sent, received);
  EXPECT_LE(largest, 10208u);
  EXPECT_TRUE(client->protocolErrors().empty());
}

TEST_F(DaemonProtocol, LargeClientWriteIsWrittenWhole) {
  auto modem = Plug(kModemIf0);
  StartDaemon();
  auto client = Connect();
  const int32_t port = WaitForPort(*client, modem->slavePath());
  ASSERT_EQ("SUCCEED", client->RequestText(port, "OPEN"));
  // More than a pty takes at once: the daemon waits for room (EPOLLOUT)
  // while the other side drains.
  std::string data(10208, 'x');
  // The repeating alphabet replaces the fill, so that bytes dropped or moved within the block are
  // noticed; equal bytes would only reveal a wrong length.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(client->SendWrite(port, data));
  // The master has to be drained before the result is awaited: the daemon reports success only
  // once the whole block is written, and that needs the room this read makes.
  EXPECT_EQ(data, modem->Read(data.size(), 3000));
  std::optional<Frame> result = client->NextMatching(
      [](const Frame& f) { return f.command == kSendResult; }, 2000);
  ASSERT_TRUE(result);
  EXPECT_EQ("SUCCEED", result->Text());
}

TEST_F(DaemonProtocol, StuckWriteFailsBeforeTheLibraryGivesUp) {
  auto modem = Plug(kModemIf0);
  StartDaemon();
  auto client = Connect();
  const int32_t port = WaitForPort(*client, modem->slavePath());
  ASSERT_EQ("SUCCEED", client->RequestText(port, "OPEN"));
  // Nobody reads the master: the pty fills up and the write cannot finish.
  std::string fill(10208, 'y');
  std::string text;
  const int64_t start = NowMs();
  // The first writes may still succeed while the pty has room. Up to 20 blocks, 204160 bytes in
  // all, are offered, and the loop stops at the first answer other than SUCCEED.
  for (int i = 0; i < 20 && text.empty(); ++i) {
    std::string result = client->Write(port, fill);
    if (result != "SUCCEED") text = result;
  }
  // Position 0 means the answer starts with this text; more may follow it. If every write
  // succeeded, `text` is still empty and the search finds nothing, so the check fails.
  EXPECT_EQ(0u, text.find("FAILED: write timed out")) << text;
  // The time runs from before the first write. The lower bound shows that the daemon waited for
  // room and did not give up as soon as the pty was full.
  EXPECT_GE(NowMs() - start, 850);
  // `Write` has already taken the failed write's result, so a second result waiting here would
  // mean one write was answered twice.
  std::optional<Frame> none = client->NextMatching(
      [](const Frame& f) { return f.command == kSendResult; }, 0);
  EXPECT_FALSE(none);
}

TEST_F(DaemonProtocol, PerDeviceBaudRate) {
  auto slow = Plug(kDongle);
  auto fast = Plug(kModemIf0);
  // The pattern is matched against the device name as listed, with spaces, and not against the
  // link name. The modem does not match and keeps 115200.
  StartDaemon({"--device-baud", "Other Dongle*=9600"});
  auto client = Connect();
  for (PtyInterface* pty : {slow.get(), fast.get()}) {
    const int32_t port = WaitForPort(*client, pty->slavePath());
    ASSERT_EQ("SUCCEED", client->RequestText(port, "OPEN"));
    struct termios mode;
    // On Linux both ends of a pty share one set of terminal settings, so the master shows what the
    // daemon set on the slave.
    ASSERT_EQ(0, tcgetattr(pty->master(), &mode));
    EXPECT_EQ(pty == slow.get() ? B9600 : B115200, cfgetospeed(&mode));
    // With ICANON set, input would be held back until a line is complete; with ECHO set, the
    // device's output would be sent back to it as if a client had written it.
    EXPECT_EQ(0u, mode.c_lflag & (ICANON | ECHO));
  }
}

TEST_F(DaemonProtocol, SecondClientFindsThePortBusy) {
  auto modem = Plug(kModemIf0);
  StartDaemon();
  auto owner = Connect();
  auto other = Connect();
  const int32_t port = WaitForPort(*owner, modem->slavePath());
  ASSERT_EQ("SUCCEED", owner->RequestText(port, "OPEN"));

  EXPECT_EQ("PORTBUSY", other->RequestText(port, "GETPORTSTATE"));
  EXPECT_EQ(
      "FAILED: port " + std::to_string(port) + " is open by another client",
      other->RequestText(port, "OPEN"));
  EXPECT_EQ(
      "FAILED: port " + std::to_string(port) + " is open by another client",
      other->RequestText(port, "CLOSE"));
  // A write by a client that does not own the port gets the same answer as a write to a closed
  // port, unlike OPEN and CLOSE, which say that another client has it.
  EXPECT_EQ("FAILED: port not open", other->Write(port, "AT\r"));
  EXPECT_EQ(1, Enumerate(*other)[0].ports[0].open);

  // The owner's disconnection frees the port for the other client.
  owner->Close();
  // The daemon learns of the disconnection in its own time, so the state is polled; a single
  // request could still find the port busy.
  EXPECT_TRUE(WaitUntil(
      [&] { return other->RequestText(port, "GETPORTSTATE") == "PORTFREE"; },
      3000));
  EXPECT_EQ("SUCCEED", other->RequestText(port, "OPEN"));
  EXPECT_EQ("SUCCEED", other->Write(port, "AT\r"));
  EXPECT_EQ("AT\r", modem->Read(3, 2000));
}

// The farewell names one port but closes both. Port 0 is checked through the client itself and
// port 2 through the other client.
TEST_F(DaemonProtocol, ClientDisconnectClosesItsPortsWithoutAnAnswer) {
  auto if0 = Plug(kModemIf0);
  auto if2 = Plug(kModemIf2);
  StartDaemon();
  auto client = Connect();
  auto other = Connect();
  const int32_t port0 = WaitForPort(*client, if0->slavePath());
  const int32_t port2 = WaitForPort(*client, if2->slavePath());
  ASSERT_EQ("SUCCEED", client->RequestText(port0, "OPEN"));
  ASSERT_EQ("SUCCEED", client->RequestText(port2, "OPEN"));

  ASSERT_TRUE(client->SendControl(port2, "CLIENT_DISCONNECT"));
  // The next frame the client gets answers its next request: the farewell
  // itself was not answered.
  ASSERT_TRUE(client->SendControl(port0, "GETPORTSTATE"));
  // `Next` takes whatever frame comes first, where `NextMatching` would pass over others. An
  // answer to the farewell would therefore turn up here, with the wrong port number.
  std::optional<Frame> next = client->Next(3000);
  ASSERT_TRUE(next);
  EXPECT_EQ("PORTFREE", next->Text());
  EXPECT_EQ(port0, next->port);
  EXPECT_EQ("PORTFREE", other->RequestText(port2, "GETPORTSTATE"));
  // The connection stays usable.
  EXPECT_EQ("SUCCEED", client->RequestText(port2, "OPEN"));
}

TEST_F(DaemonProtocol, RequestsForUnknownPortsAndTexts) {
  StartDaemon();
  auto client = Connect();
  struct Case {
    int32_t port;
    const char* request;
    const char* answer;
  };
  // Port 7 does not exist either, yet its cases expect "unknown request": the text is judged
  // before the port. The text has to match exactly, so lower case or a trailing space makes it
  // unknown.
  const Case cases[] = {
      {200, "OPEN", "FAILED: no such port"},
      {200, "CLOSE", "FAILED: no such port"},
      {200, "GETPORTSTATE", "PORTNOFOUND"},
      // Numbers no port can have are unknown ports too, not dropped.
      {256, "OPEN", "FAILED: no such port"},
      {-1, "GETPORTSTATE", "PORTNOFOUND"},
      {100000, "CLOSE", "FAILED: no such port"},
      {7, "FROBNICATE", "FAILED: unknown request"},
      {7, "open", "FAILED: unknown request"},
      {7, "OPEN ", "FAILED: unknown request"},
  };
  for (const Case& c : cases) {
    std::optional<Frame> answer = client->Request(c.port, c.request);
    ASSERT_TRUE(answer) << c.request;
    EXPECT_EQ(c.answer, answer->Text()) << c.request;
    // The number comes back as it was sent, even -1 or 100000, so the client can match the answer
    // to its request.
    EXPECT_EQ(c.port, answer->port) << c.request;
  }
  EXPECT_EQ("FAILED: port not open", client->Write(200, "AT\r"));
  EXPECT_EQ("FAILED: port not open", client->Write(300, "AT\r"));
  // Three of the cases above are unknown requests, but they leave a single warning.
  EXPECT_EQ(1u, m_daemon->CountLines(" WARN ", "unknown request"))
      << "logged once per client";
}

TEST_F(DaemonProtocol, ProgramHoldingTheTtyIsNamed) {
  auto modem = Plug(kModemIf0);
  StartDaemon();
  auto client = Connect();
  const int32_t port = WaitForPort(*client, modem->slavePath());
  // The test process itself plays the other program, which is why the answer below must name its
  // own pid. O_NOCTTY keeps the tty from becoming the controlling terminal of the test.
  int held = open(modem->slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);

  // Before any OPEN: the open was seen, the port looked at again.
  EXPECT_EQ("PORTBUSY", client->RequestText(port, "GETPORTSTATE"));
  const std::string answer = client->RequestText(port, "OPEN");
  EXPECT_EQ(0u, answer.find("FAILED: " + modem->slavePath() +
                            " is held by another program (pid " +
                            std::to_string(getpid())))
      << answer;
  EXPECT_NE(std::string::npos,
            m_daemon->Log().find("is held by another program"));
  close(held);
  EXPECT_EQ("SUCCEED", client->RequestText(port, "OPEN"));
  // Now the daemon holds it exclusively: a second open is refused (root
  // may pass TIOCEXCL, so the lock is what is tested).
  int late = open(modem->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  // Either outcome proves the exclusive hold: the open is refused outright, or it succeeds and the
  // lock cannot be taken because the daemon has it.
  if (late >= 0) {
    EXPECT_NE(0, flock(late, LOCK_EX | LOCK_NB));
    close(late);
  }
}

TEST_F(DaemonProtocol, HotPlugIsAnnouncedOnceSettledWithStableNumbers) {
  constexpr int kSettle = 300;
  StartDaemon({}, kSettle);
  auto client = Connect();
  auto observer = Connect();

  const int64_t plugged = NowMs();
  auto if0 = Plug(kModemIf0);
  // 100 ms is well within the settle time of 300 ms, so the second interface arrives while the
  // first is still waiting to be announced.
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettle / 3));
  auto if2 = Plug(kModemIf2);  // still settling: one INSERT for both
  const int64_t lastChange = NowMs();
  std::optional<Frame> insert =
      client->Notification("INSERT", 5 * kSettle + 3000);
  ASSERT_TRUE(insert);
  // Each change restarts the settle time: INSERT comes no sooner than 300 ms after the second
  // plug, so 400 ms after the first. The 5 ms of slack covers `lastChange` being read only after
  // `Plug` has returned.
  EXPECT_GE(NowMs() - lastChange, kSettle - 5);
  EXPECT_GE(NowMs() - plugged, kSettle + kSettle / 3 - 5);
  EXPECT_EQ(kDataControl, insert->dataType);
  EXPECT_EQ(6, insert->size);
  ASSERT_TRUE(observer->Notification("INSERT", 3000));

  std::vector<EnumDevice> devices = Enumerate(*client);
  ASSERT_EQ(1u, devices.size());
  ASSERT_EQ(2u, devices[0].ports.size());
  // A device is announced under the number of its first port, and PULLOUT below uses the same
  // number.
  EXPECT_EQ(devices[0].ports[0].number, insert->port);
  const int32_t port0 = PortOf(devices, if0->slavePath());
  const int32_t port2 = PortOf(devices, if2->slavePath());
  EXPECT_FALSE(client->Notification("INSERT", 2 * kSettle)) << "one INSERT";

  if0->Unlink();
  if2->Unlink();
  std::optional<Frame> pullout =
      client->Notification("PULLOUT", 5 * kSettle + 3000);
  ASSERT_TRUE(pullout);
  EXPECT_EQ(insert->port, pullout->port);
  EXPECT_EQ(7, pullout->size);
  ASSERT_TRUE(observer->Notification("PULLOUT", 3000));
  EXPECT_TRUE(Enumerate(*client).empty());
  EXPECT_EQ("PORTNOFOUND", client->RequestText(port0, "GETPORTSTATE"));

  // Plugged in again: the interfaces keep their numbers.
  if2->Link();
  // The links return in reverse order, so numbers handed out by order of arrival would come out
  // swapped.
  if0->Link();
  ASSERT_TRUE(client->Notification("INSERT", 5 * kSettle + 3000));
  devices = Enumerate(*client);
  EXPECT_EQ(port0, PortOf(devices, if0->slavePath()));
  EXPECT_EQ(port2, PortOf(devices, if2->slavePath()));
  EXPECT_TRUE(client->protocolErrors().empty());
}

TEST_F(DaemonProtocol, PortVanishingWhileOpenIsClosedForItsClient) {
  auto modem = Plug(kModemIf0);
  StartDaemon();
  auto client = Connect();
  const int32_t port = WaitForPort(*client, modem->slavePath());
  ASSERT_EQ("SUCCEED", client->RequestText(port, "OPEN"));

  // Only the link goes; the tty behind it stays alive and can still be opened by its own path. The
  // daemon has to close the port because the link is gone, without any hang-up to tell it.
  modem->Unlink();
  std::optional<Frame> pullout = client->Notification("PULLOUT", 3000);
  ASSERT_TRUE(pullout);
  EXPECT_EQ(port, pullout->port);
  EXPECT_EQ("FAILED: port not open", client->Write(port, "AT\r"));
  EXPECT_EQ("PORTNOFOUND", client->RequestText(port, "GETPORTSTATE"));
  // The daemon let go of the tty.
  EXPECT_TRUE(WaitUntil(
      [&] {
        int fd =
            open(modem->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return false;
        // The lock can be taken only after the daemon has released its own. Every try opens the
        // tty afresh, and closing it drops the lock just taken, so the tries do not block each
        // other.
        bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
      },
      3000));
}

TEST_F(DaemonProtocol, HangUpForwardsDataThenPullsTheDeviceOut) {
  auto modem = Plug(kModemIf0);
  StartDaemon();
  auto client = Connect();
  auto observer = Connect();
  const int32_t port = WaitForPort(*client, modem->slavePath());
  ASSERT_EQ("SUCCEED", client->RequestText(port, "OPEN"));

  ASSERT_TRUE(modem->Write("\r\nNO CARRIER\r\n"));
  // The 14 bytes are received before the master is closed, so they cannot be lost to the hang-up.
  EXPECT_EQ("\r\nNO CARRIER\r\n", client->PortData(port, 14, 2000));
  modem->CloseMaster();

  std::optional<Frame> pullout = client->Notification("PULLOUT", 3000);
  ASSERT_TRUE(pullout);
  EXPECT_EQ(port, pullout->port);
  ASSERT_TRUE(observer->Notification("PULLOUT", 3000));
  EXPECT_EQ("FAILED: port not open", client->Write(port, "AT\r"));
  EXPECT_TRUE(m_daemon->WaitForLog("hung up", 2000));
  // The dangling link does not bring the device back.
  EXPECT_FALSE(client->Notification("INSERT", 10 * kSettleMs + 300));
  EXPECT_TRUE(Enumerate(*client).empty());

  // A new tty under the same name is the same interface again.
  modem->Unlink();
  // The old link had to go first, since the new tty takes the same name. Its slave path may
  // differ; the port number follows the link name, so the checks below expect the old number.
  auto again = Plug(kModemIf0);
  std::optional<Frame> insert = client->Notification("INSERT", 3000);
  ASSERT_TRUE(insert);
  EXPECT_EQ(port, insert->port);
  EXPECT_EQ(port, WaitForPort(*client, again->slavePath()));
  EXPECT_EQ("SUCCEED", client->RequestText(port, "OPEN"));
}

}  // namespace
}  // namespace daemontest
