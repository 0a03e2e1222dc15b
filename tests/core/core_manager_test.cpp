// The core as one piece (CommManager) with fake links, ports and a fake
// backend: the request table, the port table's one owner and its
// releases, back-pressure, the settling of devices, open failures.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "comm_manager.h"
#include "core_fakes.h"
#include "log.h"
#include "router.h"
#include "wire.h"
#include "work_loop.h"

namespace commmgr {
namespace {

using coretest::Devices;
using coretest::FakeBackend;
using coretest::FakeLink;
using coretest::FakeOpener;
using coretest::LinkState;
using coretest::PortState;

// Drives a whole CommManager in one thread through its outer edges: requests go in as encoded
// frames through Deliver, and answers are read back from the LinkState that each fake link shares
// with its test. Ports and devices are played the same way, through the callbacks saved in
// PortState and through the backend's Show. Start must come before Connect or any request, since
// it builds the manager. Timers and deferred work move on just while a test runs the loop, so
// effects checked without Settle or RunFor have to happen inside the call itself.
class FakeHolders : public HolderFinder {
 public:
  std::vector<PortHolder> FindHolders(const std::string& path) override {
    return holders[path];
  }
  // Matches by pid alone within the path's current list. A path nobody listed gets an empty entry
  // from operator[] and so answers false.
  bool StillHolds(int64_t pid, const std::string& path) override {
    for (const PortHolder& holder : holders[path])
      if (holder.pid == pid) return true;
    return false;
  }
  std::map<std::string, std::vector<PortHolder>> holders;
};

// The fixture owns what the manager is built on. Options are handed over when Start builds the
// manager, so a test that wants another value has to set it before calling Start.
class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(LogLevel::kError);
    m_options.settleMs = 0;
    // Small limits that frames of 1000 bytes cross quickly: the 17th frame (17000) passes the
    // high-water mark of 16384, and the 66th (66000) passes the queue limit of 65536.
    m_options.clientQueueLimit = 64 * 1024;
    m_options.clientHighWater = 16 * 1024;
    m_options.clientLowWater = 4 * 1024;
  }

  // Starts the core with one device of two ports (0 and 1).
  void Start() {
    m_manager =
        std::make_unique<CommManager>(m_options, m_loop, m_holders, m_opener);
    auto backend = std::make_unique<FakeBackend>();
    // Ownership moves to the manager on the next line, so this plain pointer is good just as long
    // as that manager lives. Each Start sets it anew.
    m_backend = backend.get();
    m_manager->AddBackend(std::move(backend));
    std::string error;
    ASSERT_TRUE(m_manager->Start(&error)) << error;
    m_backend->Show(Devices({{"usb-A", {"/dev/fake0", "/dev/fake1"}}}));
    Settle();
  }

  // Lets timers due now (settling, deferred disconnects) run.
  void Settle() { m_loop.RunFor(m_options.settleMs + 20); }

  // The state is shared with the link, so a test can still read what was sent, and whether the
  // link was closed, after the core has destroyed the link itself.
  ClientId Connect(std::shared_ptr<LinkState>* state) {
    *state = std::make_shared<LinkState>();
    return m_manager->Adopt(std::make_unique<FakeLink>(*state),
                            ClientIdentity{"pid 1 (test)", "uid 0 pid 1"});
  }

  void Request(ClientId client, int32_t port, const std::string& text) {
    const std::string frame =
        EncodeFrame(port, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, text);
    m_manager->Deliver(client, frame.data(), frame.size());
  }
  // Goes in like Request, but as port data. The outcome comes back as a frame with the command
  // COMMAND_TYPE_SEND_RESULT, at once or when the port has taken the bytes.
  void Write(ClientId client, int32_t port, const std::string& data) {
    const std::string frame =
        EncodeFrame(port, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, data);
    m_manager->Deliver(client, frame.data(), frame.size());
  }
  // The answer to one request ("" when none came).
  std::string Ask(ClientId client, const std::shared_ptr<LinkState>& link,
                  int32_t port, const std::string& text) {
    // The count tells a new answer from an older frame still in the list. When a request brings
    // several frames, just the last is returned, so tests that care about the order read `sent`
    // themselves.
    const size_t before = link->sent.size();
    Request(client, port, text);
    if (link->sent.size() == before) return "";
    return link->sent.back().text;
  }

  Options m_options;
  WorkLoop m_loop;
  FakeHolders m_holders;
  FakeOpener m_opener;
  // Declared after the loop, holders and opener it is given, so it is destroyed before them.
  std::unique_ptr<CommManager> m_manager;
  FakeBackend* m_backend = nullptr;
};

// ---- The request table -----------------------------------------------------

TEST_F(Core, EveryRequestWordReachesItsHandler) {
  Start();
  std::shared_ptr<LinkState> link;
  const ClientId client = Connect(&link);
  struct Case {
    const char* word;
    std::string answer;  // "" : no answer
  };
  // The rows build on each other: OPEN makes the port the client's, so the state is PORTOPEN and
  // CLOSE succeeds. "OPEN " with a trailing space must stay unknown, because words match exactly.
  const Case cases[] = {
      {QERN_REQUEST_OPEN, "SUCCEED"},
      {QERN_REQUEST_GETPORTSTATE, "PORTOPEN"},
      {QERN_REQUEST_CLOSE, "SUCCEED"},
      {QERN_REQUEST_CLIENT_DISCONNECT, ""},
      {"FROB", "FAILED: unknown request"},
      {"OPEN ", "FAILED: unknown request"},
  };
  for (const Case& test : cases)
    EXPECT_EQ(test.answer, Ask(client, link, 1, test.word)) << test.word;
  // ENUMERATE's answer is the encoded list: both ports, free.
  const std::string list = Ask(client, link, 0, QERN_REQUEST_ENUMERATE);
  EXPECT_NE(std::string::npos, list.find("/dev/fake0")) << list;
  EXPECT_NE(std::string::npos, list.find("/dev/fake1")) << list;

  // Each row its own handler.
  const std::vector<Route>& routes = Routes();
  // Looking a word up must lead back to its own row, and comparing the rows pairwise catches a
  // handler entered under two words.
  for (const Route& route : routes) {
    EXPECT_EQ(route.handler, FindRoute(route.word)) << route.word;
    for (const Route& other : routes) {
      if (&other == &route) continue;
      EXPECT_NE(route.handler, other.handler);
    }
  }
  EXPECT_EQ(nullptr, FindRoute("open"));
}

// ---- The port table: one owner, and every way of letting go ---------------

TEST_F(Core, OnePortHasOneOwner) {
  Start();
  std::shared_ptr<LinkState> a, b;
  const ClientId first = Connect(&a);
  const ClientId second = Connect(&b);
  EXPECT_EQ("SUCCEED", Ask(first, a, 0, "OPEN"));
  EXPECT_EQ("SUCCEED", Ask(first, a, 0, "OPEN")) << "again: still its own";
  EXPECT_EQ("FAILED: port 0 is open by another client",
            Ask(second, b, 0, "OPEN"));
  EXPECT_EQ("PORTOPEN", Ask(first, a, 0, "GETPORTSTATE"));
  EXPECT_EQ("PORTBUSY", Ask(second, b, 0, "GETPORTSTATE"));
  // CLOSE from a client that does not own the port is refused with the same text as its OPEN, and
  // the owner's state is asked again to show that nothing changed.
  EXPECT_EQ("FAILED: port 0 is open by another client",
            Ask(second, b, 0, "CLOSE"));
  EXPECT_EQ("PORTOPEN", Ask(first, a, 0, "GETPORTSTATE"))
      << "another's CLOSE takes nothing";
  EXPECT_EQ("SUCCEED", Ask(second, b, 1, "OPEN")) << "the other port is free";
  EXPECT_EQ("FAILED: no such port", Ask(second, b, 7, "OPEN"));
  EXPECT_EQ("PORTNOFOUND", Ask(second, b, 7, "GETPORTSTATE"));
}

TEST_F(Core, ThePortIsFreeAgainAfterEveryRelease) {
  struct Case {
    const char* how;
    bool pullsOut;  // the device goes with it
  };
  const Case cases[] = {{"close", false},      {"goodbye", false},
                        {"disconnect", false}, {"pull-out", true},
                        {"hang-up", true},     {"write error", true}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.how);
    // Start assigns a new manager over the old one, which would build the second while the first
    // still lives on the same loop. Resetting first keeps the rounds apart.
    m_manager.reset();
    Start();
    std::shared_ptr<LinkState> owner, other;
    const ClientId first = Connect(&owner);
    const ClientId second = Connect(&other);
    ASSERT_EQ("SUCCEED", Ask(first, owner, 0, "OPEN"));
    // Taken while the port is open. Holding the state keeps `destroyed` readable after the core
    // has deleted the port.
    std::shared_ptr<PortState> port = m_opener.Last("/dev/fake0");
    const std::string how = test.how;
    if (how == "close") {
      EXPECT_EQ("SUCCEED", Ask(first, owner, 0, "CLOSE"));
    } else if (how == "goodbye") {
      EXPECT_EQ("", Ask(first, owner, 0, "CLIENT_DISCONNECT"));
      EXPECT_FALSE(owner->closed) << "a farewell is not a disconnect";
    } else if (how == "disconnect") {
      // The callback merely reports the end; the client is removed later from the loop, hence
      // Settle before the checks.
      owner->callbacks.closed("closed by the client");
      Settle();
      EXPECT_TRUE(owner->closed);
      EXPECT_FALSE(m_manager->HasClient(first));
    } else if (how == "pull-out") {
      // An observation without devices means that everything seen before is gone.
      m_backend->Show(Observation());
      Settle();
    } else if (how == "hang-up") {
      // No Settle here: the release and the PULLOUT must be done by the time the callback returns.
      port->callbacks.error("hang-up");
    } else {
      port->writeError = "Input/output error";
      // One failed write gives its owner two frames, and `before` is the index of the first. The
      // result has to precede PULLOUT, so that the writer learns the fate of its data before the
      // port vanishes.
      const size_t before = owner->sent.size();
      Write(first, 0, "AT\r");
      ASSERT_EQ(before + 2, owner->sent.size()) << "the result, then PULLOUT";
      EXPECT_EQ("FAILED: write error: Input/output error",
                owner->sent[before].text);
      EXPECT_EQ(COMMAND_TYPE_SEND_RESULT, owner->sent[before].command);
    }
    EXPECT_TRUE(port->destroyed) << "nothing left to drain: closed at once";
    if (test.pullsOut) {
      // This client never opened the port, yet it is told as well: PULLOUT goes to clients other
      // than the owner too.
      EXPECT_EQ("PULLOUT", other->Texts().back());
      EXPECT_EQ("PORTNOFOUND", Ask(second, other, 0, "GETPORTSTATE"));
      EXPECT_EQ("PORTNOFOUND", Ask(second, other, 1, "GETPORTSTATE"))
          << "the whole device went";
    } else {
      EXPECT_EQ("PORTFREE", Ask(second, other, 0, "GETPORTSTATE"));
      EXPECT_EQ("SUCCEED", Ask(second, other, 0, "OPEN"));
    }
  }
}

TEST_F(Core, WritesWaitForThePortAndAreAnsweredInOrder) {
  Start();
  std::shared_ptr<LinkState> link;
  const ClientId client = Connect(&link);
  ASSERT_EQ("SUCCEED", Ask(client, link, 0, "OPEN"));
  std::shared_ptr<PortState> port = m_opener.Last("/dev/fake0");
  // The port takes "AT" of the first command and then answers 0. The remaining "\r" has to go out
  // before anything of the second command, or the two would mix on the line.
  port->room = 2;
  Write(client, 0, "AT\r");
  Write(client, 0, "ATI\r");
  EXPECT_EQ("AT", port->written) << "what it took";
  // The one frame is OPEN's answer.
  EXPECT_EQ(1u, link->sent.size()) << "no result before the write is done";
  port->room = 100;
  port->callbacks.writable();
  EXPECT_EQ("AT\rATI\r", port->written);
  ASSERT_EQ(3u, link->sent.size());
  EXPECT_EQ("SUCCEED", link->sent[1].text);
  EXPECT_EQ("SUCCEED", link->sent[2].text);
  EXPECT_EQ(COMMAND_TYPE_SEND_RESULT, link->sent[2].command);
  // Released with a write waiting: it is answered, the port lingers.
  port->room = 0;
  // Stands for output the device has not sent yet. Since room is 0, nothing of the new write
  // reaches the port, and the pending bytes alone keep it from being destroyed on CLOSE.
  port->pending = 5;
  Write(client, 0, "AT+X\r");
  EXPECT_EQ("SUCCEED", Ask(client, link, 0, "CLOSE"));
  ASSERT_EQ(5u, link->sent.size());
  EXPECT_EQ("FAILED: port closed", link->sent[3].text) << "before CLOSE's";
  EXPECT_EQ(COMMAND_TYPE_SEND_RESULT, link->sent[3].command);
  EXPECT_TRUE(port->stopped);
  EXPECT_FALSE(port->destroyed) << "its output still drains";
  port->pending = 0;
  // The fake has no callback for drained output, so the core has to ask OutputPending again by
  // itself. Running the loop gives it the time to do so.
  m_loop.RunFor(60);
  EXPECT_TRUE(port->destroyed);
  // Not its port: refused, the client stays.
  Write(client, 1, "AT\r");
  EXPECT_EQ("FAILED: port not open", link->sent.back().text);
}

// ---- Back-pressure ----------------------------------------------------------

TEST_F(Core, BackPressureHoldsThePortsAboveHighWaterAndFreesThemAtLowWater) {
  Start();
  std::shared_ptr<LinkState> link;
  const ClientId client = Connect(&link);
  ASSERT_EQ("SUCCEED", Ask(client, link, 0, "OPEN"));
  std::shared_ptr<PortState> port = m_opener.Last("/dev/fake0");
  link->blocked = true;
  // The header is taken off the payload so that a queued frame counts exactly 1000 bytes and the
  // sums below come out round.
  const std::string chunk(1000 - FRAME_HEADER_SIZE, 'x');  // 1000 a frame
  // 16 frames are 16000 bytes: not above 16384 yet.
  for (int i = 0; i < 16; ++i) port->callbacks.data(chunk.data(), chunk.size());
  EXPECT_EQ(16000u, m_manager->QueuedFor(client));
  EXPECT_TRUE(port->reading);
  EXPECT_TRUE(link->reading);
  // The 17th frame makes 17000 bytes, above 16384, and reading stops on both sides: the port,
  // which fills the queue, and the link, whose requests would add answers to it.
  port->callbacks.data(chunk.data(), chunk.size());
  EXPECT_FALSE(port->reading) << "above the high-water mark";
  EXPECT_FALSE(link->reading) << "its requests wait too";
  // A port opened now starts held.
  ASSERT_EQ("", Ask(client, link, 1, "OPEN")) << "queued, not sent";
  EXPECT_FALSE(m_opener.Last("/dev/fake1")->reading);

  // The client reads: everything goes, both ports are read again.
  link->blocked = false;
  // Draining takes the queue to 0, below the low-water mark of 4096, which is what lets reading
  // start again.
  link->callbacks.writable();
  EXPECT_EQ(0u, m_manager->QueuedFor(client));
  EXPECT_TRUE(port->reading);
  EXPECT_TRUE(m_opener.Last("/dev/fake1")->reading);
  EXPECT_TRUE(link->reading);
  EXPECT_EQ("SUCCEED", link->Texts().back());
}

TEST_F(Core, AClientPastItsQueueLimitIsCutAndLosesItsPorts) {
  Start();
  std::shared_ptr<LinkState> link;
  const ClientId client = Connect(&link);
  ASSERT_EQ("SUCCEED", Ask(client, link, 0, "OPEN"));
  std::shared_ptr<PortState> port = m_opener.Last("/dev/fake0");
  link->blocked = true;
  // 65 such frames make 65000 bytes and still fit in 65536; the 66th goes over. The fake calls the
  // data callback although reading is off, which is how the queue gets past the high-water mark at
  // all.
  const std::string chunk(1000 - FRAME_HEADER_SIZE, 'x');
  // A port that keeps delivering what it had read before the pause.
  for (int i = 0; i < 66; ++i) port->callbacks.data(chunk.data(), chunk.size());
  // The client is still there right after the callback that overfilled its queue. Removing it
  // there would destroy the port whose callback is running.
  EXPECT_TRUE(m_manager->HasClient(client)) << "cut once the event is done";
  Settle();
  EXPECT_FALSE(m_manager->HasClient(client));
  EXPECT_TRUE(link->closed);
  EXPECT_TRUE(port->destroyed);
}

// ---- Devices
// ------------------------------------------------------------------

TEST_F(Core, DevicesAreServedOnceTheyHaveSettled) {
  // Long beside the 60 ms between the two changes, so that a stalled
  // machine does not let the first change settle before the second comes.
  m_options.settleMs = 500;
  Start();  // what is there at start is served at once
  std::shared_ptr<LinkState> link;
  const ClientId client = Connect(&link);
  EXPECT_EQ("PORTFREE", Ask(client, link, 0, "GETPORTSTATE"));

  m_backend->Show(Devices(
      {{"usb-A", {"/dev/fake0", "/dev/fake1"}}, {"usb-B", {"/dev/fake2"}}}));
  m_loop.RunFor(60);
  // Changed again before it settled: the settle time starts over.
  const auto changed = std::chrono::steady_clock::now();
  // Had the first timer been left running, the device would appear about 440 ms from here (500
  // less the 60 already run), and the check for 499 ms below would fail.
  m_backend->Show(Devices({{"usb-A", {"/dev/fake0", "/dev/fake1"}},
                           {"usb-B", {"/dev/fake2", "/dev/fake3"}}}));
  EXPECT_EQ("PORTNOFOUND", Ask(client, link, 2, "GETPORTSTATE"));
  auto inserted = [&] {
    return !link->Texts().empty() && link->Texts().back() == "INSERT";
  };
  std::chrono::steady_clock::duration settled{};
  // Short steps note the arrival to within about 10 ms, and the bound of 500 steps ends the wait
  // if INSERT never comes.
  for (int i = 0; i < 500 && !inserted(); ++i) {
    m_loop.RunFor(10);
    settled = std::chrono::steady_clock::now() - changed;
  }
  ASSERT_EQ("INSERT", link->Texts().back());
  EXPECT_GE(settled, std::chrono::milliseconds(499));
  EXPECT_EQ(2, link->sent.back().port) << "the device's first port";
  EXPECT_EQ("PORTFREE", Ask(client, link, 2, "GETPORTSTATE"));
  EXPECT_EQ("PORTFREE", Ask(client, link, 3, "GETPORTSTATE"));
}

// ---- Opening
// ------------------------------------------------------------------

TEST_F(Core, OpenFailuresAreAnsweredFromTheErrorKind) {
  // The opener has no failure listed for this path, so the refusal and the PORTBUSY below come
  // from the holder list alone.
  m_holders.holders["/dev/fake1"] = {PortHolder{42, "minicom"}};
  Start();
  std::shared_ptr<LinkState> link;
  const ClientId client = Connect(&link);
  EXPECT_EQ("FAILED: /dev/fake1 is held by another program (pid 42 minicom)",
            Ask(client, link, 1, "OPEN"));
  EXPECT_EQ("PORTBUSY", Ask(client, link, 1, "GETPORTSTATE"));
  struct Case {
    PortOpenError error;
    const char* systemText;
    const char* answer;
  };
  // Nobody is listed as holding /dev/fake0, so the kHeld row expects the answer without a pid and
  // name. The baud row has no system text and names the rate instead.
  const Case cases[] = {
      {PortOpenError::kHeld, "Device or resource busy",
       "FAILED: /dev/fake0 is held by another program"},
      {PortOpenError::kCannotOpen, "Permission denied",
       "FAILED: cannot open /dev/fake0: Permission denied"},
      {PortOpenError::kCannotLock, "No locks available",
       "FAILED: cannot lock /dev/fake0: No locks available"},
      {PortOpenError::kNotATty, "Inappropriate ioctl for device",
       "FAILED: /dev/fake0 is not a tty: Inappropriate ioctl for device"},
      {PortOpenError::kUnsupportedBaud, "",
       "FAILED: unsupported baud rate 115200"},
      {PortOpenError::kCannotConfigure, "Input/output error",
       "FAILED: cannot set raw mode on /dev/fake0: Input/output error"},
  };
  // One client retries the same port, so the loop also shows that a failed OPEN leaves nothing
  // behind that blocks the next.
  for (const Case& test : cases) {
    m_opener.failures["/dev/fake0"] =
        PortOpenFailure{test.error, test.systemText};
    EXPECT_EQ(test.answer, Ask(client, link, 0, "OPEN"));
  }
  m_opener.failures.clear();
  EXPECT_EQ("SUCCEED", Ask(client, link, 0, "OPEN"));
  EXPECT_EQ(115200, m_opener.bauds.back());
}

// A port whose opener takes its time (a network port connecting).
TEST_F(Core, APortBeingOpenedIsItsClientsUntilTheOpenerAnswers) {
  Start();
  m_opener.slow = true;
  std::shared_ptr<LinkState> a, b;
  const ClientId first = Connect(&a);
  const ClientId second = Connect(&b);
  EXPECT_EQ("", Ask(first, a, 0, "OPEN")) << "answered when it is done";
  EXPECT_EQ("FAILED: port 0 is open by another client",
            Ask(second, b, 0, "OPEN"));
  EXPECT_EQ("PORTBUSY", Ask(second, b, 0, "GETPORTSTATE"));
  // Both OPENs share one waiting open: the single FinishNext below brings two SUCCEED frames, one
  // for each request.
  EXPECT_EQ("", Ask(first, a, 0, "OPEN")) << "asked again: one more answer";
  Write(first, 0, "AT\r");
  EXPECT_EQ("FAILED: port not open", a->sent.back().text);
  m_opener.FinishNext();
  // Guards the index below, since size() - 2 would wrap around on a shorter list.
  ASSERT_GE(a->sent.size(), 2u);
  EXPECT_EQ("SUCCEED", a->sent[a->sent.size() - 2].text);
  EXPECT_EQ("SUCCEED", a->sent.back().text);
  Write(first, 0, "AT\r");
  EXPECT_EQ("AT\r", m_opener.Last("/dev/fake0")->written);

  // A failure comes as late as a success.
  EXPECT_EQ("", Ask(second, b, 1, "OPEN"));
  m_opener.FinishNext({PortOpenError::kUnreachable, "Connection refused"});
  EXPECT_EQ("FAILED: cannot reach /dev/fake1: Connection refused",
            b->Texts().back());
  // A failed open gives up the claim, so even another client sees the port as free.
  EXPECT_EQ("PORTFREE", Ask(first, a, 1, "GETPORTSTATE"));
}

TEST_F(Core, APortGivenUpWhileItIsOpenedIsClosedWhenItComes) {
  struct Case {
    const char* how;
    const char* answer;  // to the OPEN, when its client is still there
  };
  const Case cases[] = {{"disconnect", nullptr},
                        {"close", "FAILED: port closed"},
                        {"pull-out", "FAILED: port closed"},
                        {"core gone", nullptr}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.how);
    m_manager.reset();
    Start();
    // Set after Start and before the OPEN, so that the open stays with the opener until
    // FinishNext.
    m_opener.slow = true;
    std::shared_ptr<LinkState> a, b;
    const ClientId first = Connect(&a);
    const ClientId second = Connect(&b);
    ASSERT_EQ("", Ask(first, a, 0, "OPEN"));
    const std::string how = test.how;
    if (how == "disconnect") {
      a->callbacks.closed("closed by the client");
      Settle();
    } else if (how == "close") {
      EXPECT_EQ("SUCCEED", Ask(first, a, 0, "CLOSE"));
    } else if (how == "pull-out") {
      m_backend->Show(Observation());
      Settle();
    } else {
      // The opener still holds the completion callback, which now outlives the manager. Calling it
      // must neither touch the dead core nor leak the port it brings.
      m_manager.reset();
    }
    // Counted after the port was given up, so CLOSE's own SUCCEED or a PULLOUT is already included
    // and the one further frame can only be the late answer to OPEN.
    const size_t before = a->sent.size();
    m_opener.FinishNext();
    EXPECT_TRUE(m_opener.Last("/dev/fake0")->destroyed)
        << "nobody wants it any more";
    if (test.answer) {
      ASSERT_EQ(before + 1, a->sent.size());
      EXPECT_EQ(test.answer, a->sent.back().text);
    } else {
      EXPECT_EQ(before, a->sent.size());
    }
    // In the other two cases the device or the manager is gone, so there is no port to open again.
    if (how == "disconnect" || how == "close") {
      m_opener.slow = false;
      EXPECT_EQ("SUCCEED", Ask(second, b, 0, "OPEN")) << "free again";
    }
  }
}

}  // namespace
}  // namespace commmgr
