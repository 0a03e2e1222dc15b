// The daemon's Linux pieces of the core's interfaces, driven directly: the
// epoll loop's watches and deferred work, the stop signal as an event, and
// a tty as a port (on a pseudo-terminal).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "epoll_loop.h"
#include "tty_port.h"

namespace commmgr {
namespace {

// A pipe with a byte waiting in it: always readable.
struct ReadablePipe {
  ReadablePipe() {
    EXPECT_EQ(0, pipe(fds));
    EXPECT_EQ(1, write(fds[1], "x", 1));
  }
  ~ReadablePipe() {
    close(fds[0]);
    close(fds[1]);
  }
  int fd() const { return fds[0]; }
  int fds[2] = {-1, -1};
};

TEST(EpollLoop, DeferredWorkRunsAfterTheCurrentEventBeforeTheNext) {
  EpollLoop loop;
  ASSERT_TRUE(loop.ok());
  ReadablePipe a, b;
  std::vector<std::string> order;
  LoopHandle watchA, watchB;
  auto handler = [&](const char* name, LoopHandle* self) {
    return [&, name, self](uint32_t) {
      order.push_back(name);
      self->Reset();
      loop.Defer([&, name] {
        order.push_back(std::string("after ") + name);
        if (order.size() == 4) loop.Stop();
      });
    };
  };
  watchA = loop.Watch(a.fd(), EPOLLIN, handler("a", &watchA));
  watchB = loop.Watch(b.fd(), EPOLLIN, handler("b", &watchB));
  Timer limit = loop.StartTimer(5000, [&] { loop.Stop(); });
  loop.Run();
  ASSERT_EQ(4u, order.size());
  EXPECT_EQ("after " + order[0], order[1]);
  EXPECT_EQ("after " + order[2], order[3]);
}

// Handles dropped from their own callbacks, from another's callback while
// its event is already fetched, and after the loop is gone.
TEST(EpollLoop, WatchHandlesEndInAnyOrder) {
  LoopHandle survivor;
  {
    EpollLoop loop;
    ReadablePipe a, b, c;
    int calls = 0;
    LoopHandle watchA, watchB, watchC;
    // Whichever of a and b comes first drops the other: both events are
    // fetched in one wait, the second is not delivered any more.
    watchA = loop.Watch(a.fd(), EPOLLIN, [&](uint32_t) {
      ++calls;
      watchB.Reset();
      watchA.Reset();
    });
    watchB = loop.Watch(b.fd(), EPOLLIN, [&](uint32_t) {
      ++calls;
      watchA.Reset();
      watchB.Reset();
    });
    // Replaces itself from its own callback: the new watch runs too.
    int replaced = 0;
    watchC = loop.Watch(c.fd(), EPOLLIN, [&](uint32_t) {
      watchC = loop.Watch(c.fd(), EPOLLIN, [&](uint32_t) {
        ++replaced;
        watchC.Reset();
      });
    });
    Timer stop = loop.StartTimer(50, [&] { loop.Stop(); });
    loop.Run();
    EXPECT_EQ(1, calls);
    EXPECT_EQ(1, replaced);
    EXPECT_FALSE(watchA.active());
    EXPECT_FALSE(watchC.active());
    survivor = loop.Watch(a.fd(), EPOLLIN, [](uint32_t) {});
    EXPECT_TRUE(survivor.active());
  }
  EXPECT_FALSE(survivor.active());
  survivor.Reset();
}

TEST(EpollLoop, StopSignalsArriveAsEvents) {
  EpollLoop loop;
  std::string caught;
  LoopHandle stop = loop.OnStopSignal([&](const std::string& name) {
    caught = name;
    loop.Stop();
  });
  ASSERT_TRUE(stop.active());
  LoopHandle dropped = loop.OnStopSignal([&](const std::string&) {
    ADD_FAILURE() << "a dropped subscription was called";
  });
  dropped.Reset();
  Timer send = loop.StartTimer(10, [] { kill(getpid(), SIGTERM); });
  Timer limit = loop.StartTimer(5000, [&] { loop.Stop(); });
  loop.Run();
  EXPECT_EQ("Terminated", caught);
}

// Each case twice: the tty read on the loop itself, and read on reader
// loops with the callbacks posted to the loop.
class TtyPortOnPty : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    int slave;
    char name[128];
    ASSERT_EQ(0, openpty(&m_master, &slave, name, nullptr, nullptr));
    m_path = name;
    close(slave);
  }
  void TearDown() override {
    if (m_master >= 0) close(m_master);
  }
  std::unique_ptr<PortIo> Open() {
    PortOpenFailure failure;
    std::unique_ptr<PortIo> port =
        m_opener.Open(m_path, LineSettings{115200}, &failure);
    EXPECT_TRUE(port) << PortOpenFailureText(m_path, 115200, failure);
    return port;
  }

  EpollLoop m_loop;
  TtyReaders m_readers{2};
  TtyOpener m_opener{m_loop, GetParam() ? &m_readers : nullptr};
  int m_master = -1;
  std::string m_path;
};

TEST_P(TtyPortOnPty, DataIsPushedAndAHangUpEndsThePort) {
  std::unique_ptr<PortIo> port = Open();
  ASSERT_TRUE(port);
  std::string got, why;
  port->Start(PortIo::Callbacks{[&](const char* data, size_t length) {
                                  got.append(data, length);
                                  if (got == "OK\r\n") m_loop.Stop();
                                },
                                [] {},
                                [&](const std::string& error) {
                                  why = error;
                                  port.reset();  // from inside its own callback
                                  m_loop.Stop();
                                }});
  ASSERT_EQ(4, write(m_master, "OK\r\n", 4));
  Timer limit = m_loop.StartTimer(5000, [&] { m_loop.Stop(); });
  m_loop.Run();
  EXPECT_EQ("OK\r\n", got);

  std::string error;
  EXPECT_EQ(3, port->Write("AT\r", 3, &error));
  char echo[8] = {};
  EXPECT_EQ(3, read(m_master, echo, sizeof echo));
  EXPECT_EQ("AT\r", std::string(echo));

  close(m_master);
  m_master = -1;
  m_loop.Run();
  // Seen as a hang-up or as the end of the tty's input, by the kernel's
  // timing.
  EXPECT_TRUE(why == "hang-up" || why == "end of file") << why;
  EXPECT_FALSE(port);
}

TEST_P(TtyPortOnPty, PausedPortsAreNotRead) {
  std::unique_ptr<PortIo> port = Open();
  ASSERT_TRUE(port);
  std::string got;
  port->Start(PortIo::Callbacks{
      [&](const char* data, size_t length) { got.append(data, length); }, [] {},
      [](const std::string&) {}});
  port->SetReading(false);
  ASSERT_EQ(3, write(m_master, "RIN", 3));
  Timer stop = m_loop.StartTimer(50, [&] { m_loop.Stop(); });
  m_loop.Run();
  EXPECT_EQ("", got) << "the bytes stay in the driver";
  port->SetReading(true);
  stop = m_loop.StartTimer(50, [&] { m_loop.Stop(); });
  m_loop.Run();
  EXPECT_EQ("RIN", got);
}

// A stream larger than every buffer on the way, paused again and again by
// the consumer from inside its data callback: nothing lost, nothing out of
// order, and a port destroyed from inside that callback calls back no more.
TEST_P(TtyPortOnPty, StreamKeepsItsOrderThroughPauses) {
  std::unique_ptr<PortIo> port = Open();
  ASSERT_TRUE(port);
  constexpr size_t kTotal = 512 * 1024;
  std::string stream(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i)
    stream[i] = static_cast<char>((i * 7 + i / 1000) % 251);
  std::string got;
  Timer resume;
  size_t pauses = 0;
  port->Start(PortIo::Callbacks{
      [&](const char* data, size_t length) {
        EXPECT_FALSE(resume.active()) << "data while paused";
        got.append(data, length);
        if (got.size() >= kTotal) {
          port.reset();  // from inside its own callback
          m_loop.Stop();
          return;
        }
        if (got.size() / 65536 > pauses) {
          ++pauses;
          port->SetReading(false);
          resume = m_loop.StartTimer(5, [&] { port->SetReading(true); });
        }
      },
      [] {},
      [&](const std::string& why) {
        ADD_FAILURE() << why;
        m_loop.Stop();
      }});
  std::atomic<bool> stopWriting{false};
  std::thread writer([&] {
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    size_t done = 0;
    while (done < kTotal && !stopWriting) {
      struct pollfd wait = {m_master, POLLOUT, 0};
      if (poll(&wait, 1, 50) <= 0) continue;
      ssize_t n = write(m_master, stream.data() + done, kTotal - done);
      if (n > 0) done += static_cast<size_t>(n);
    }
  });
  Timer limit = m_loop.StartTimer(20000, [&] { m_loop.Stop(); });
  m_loop.Run();
  stopWriting = true;
  writer.join();
  EXPECT_FALSE(port);
  EXPECT_GE(pauses, 7u);
  EXPECT_EQ(kTotal, got.size());
  EXPECT_TRUE(got == stream) << "bytes lost or out of order";
}

TEST_P(TtyPortOnPty, SecondOpenIsHeld) {
  std::unique_ptr<PortIo> first = Open();
  ASSERT_TRUE(first);
  PortOpenFailure failure;
  EXPECT_FALSE(m_opener.Open(m_path, LineSettings{115200}, &failure));
  EXPECT_EQ(PortOpenError::kHeld, failure.error);
  EXPECT_FALSE(m_opener.Open(m_path, LineSettings{12345}, &failure))
      << "also the speed is checked";
  PortOpenFailure missing;
  EXPECT_FALSE(
      m_opener.Open("/nonexistent/tty", LineSettings{115200}, &missing));
  EXPECT_EQ(PortOpenError::kCannotOpen, missing.error);
  EXPECT_EQ("No such file or directory", missing.systemText);
}

INSTANTIATE_TEST_SUITE_P(OnTheLoopAndOnReaderLoops, TtyPortOnPty,
                         ::testing::Bool());

}  // namespace
}  // namespace commmgr
