// The daemon against clients and hosts that misbehave: connect/close
// churn, floods of requests, a stderr nobody reads, a slow reader of a
// fast port, other users, foreign files at its paths.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "daemon_fixture.h"

namespace daemontest {
namespace {

constexpr const char kModemIf0[] = "usb-Acme_Modem_X1_SN42-if00-port0";

// Returns whether a listener took the connection, then closes it without sending a byte. The
// socket is SOCK_SEQPACKET, so a listener of another socket type at the same path counts as a
// failure. It serves as the churn itself and as the probe for a daemon that has come up.
bool ConnectOnce(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&address),
                          sizeof address) == 0;
  close(fd);
  return ok;
}

// A child process that runs `body` and exits with its result (0: true).
pid_t InChild(const std::function<bool()>& body) {
  pid_t pid = fork();
  // _exit skips destructors and exit handlers. The child is a copy of the test process, and a
  // normal exit could run the cleanup that belongs to the parent.
  if (pid == 0) _exit(body() ? 0 : 1);
  return pid;
}

// Returns the exit code, or -1 both for a child killed by a signal and for one that outlives the
// timeout, so comparing with 0 catches either. The child is reaped on each of these paths.
int ExitOf(pid_t pid, int timeoutMs = 10000) {
  const int64_t until = NowMs() + timeoutMs;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (NowMs() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(5000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// As a non-root user of primary group `gid` with `groups` (and `gid`) as
// its supplementary groups: connects and asks for the device list.
bool EnumerateAsUser(const std::string& socketPath, gid_t gid,
                     std::vector<gid_t> groups) {
  groups.push_back(gid);
  // The order matters: setgroups and setgid need root, which setuid gives up, so the user id
  // changes last. A failed step ends the attempt before it connects with the wrong identity.
  if (setgroups(groups.size(), groups.data()) != 0) return false;
  if (setgid(gid) != 0 || setuid(54321) != 0) return false;
  RawClient client;
  if (!client.Connect(socketPath)) return false;
  std::optional<Frame> answer = client.Request(0, "ENUMERATE");
  // The payload of a device list begins with a 4-byte count, so four bytes are the shortest valid
  // answer. An empty list passes: the question is access, not devices.
  return answer && answer->size >= 4;
}

// Every time a thread of `pid` left the CPU, voluntarily or not.
int64_t ContextSwitches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return -1;
  // Sums over the threads alive now. A thread that ends between two calls takes its count out of
  // the later sum.
  int64_t total = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    std::string line;
    // The text matches two lines of each status file, voluntary_ctxt_switches and
    // nonvoluntary_ctxt_switches. With 12 in one and 3 in the other, the thread adds 15.
    while (std::getline(status, line))
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::stoll(line.substr(line.find(':') + 1));
  }
  closedir(dir);
  return total;
}

class DaemonRobustness : public DaemonFixture {};

TEST_F(DaemonRobustness, ChurningClientLocksNobodyOut) {
  StartDaemon();
  auto good = Connect();
  const std::string path = m_daemon->socketPath();
  // Another process connects and closes as fast as it can.
  pid_t churner = InChild([&] {
    // Never returns, so the child ends only by the SIGKILL sent further down.
    for (;;) ConnectOnce(path);
    return true;
  });
  ASSERT_GT(churner, 0);
  std::vector<int64_t> waits;
  int refusedNewcomers = 0;
  const int64_t until = NowMs() + 2000;
  while (NowMs() < until) {
    const int64_t start = NowMs();
    std::optional<Frame> answer = good->Request(200, "GETPORTSTATE", 3000);
    waits.push_back(NowMs() - start);
    ASSERT_TRUE(answer) << "no answer under churn";
    EXPECT_EQ("PORTNOFOUND", answer->Text());
    // Each 20th round also tries a fresh connection, because the long-lived client says nothing
    // about whether new ones still get in while the churner competes for the same listener.
    if (waits.size() % 20 == 0) {
      RawClient newcomer;
      if (!newcomer.Connect(path) ||
          newcomer.RequestText(200, "GETPORTSTATE") != "PORTNOFOUND")
        ++refusedNewcomers;
    }
  }
  kill(churner, SIGKILL);
  waitpid(churner, nullptr, 0);
  // Sorted so that an index is a percentile: of 400 waits, element 380 must be at most 100 ms,
  // which leaves room for 19 slower ones. The slowest of all must still stay below a second.
  std::sort(waits.begin(), waits.end());
  ASSERT_FALSE(waits.empty());
  // Served within 100 ms (nearly always: the machine is shared).
  EXPECT_LE(waits[waits.size() * 95 / 100], 100) << waits.size() << " requests";
  EXPECT_LT(waits.back(), 1000);
  EXPECT_EQ(0, refusedNewcomers);
  // Its connects and closes are counted, not logged one by one.
  EXPECT_LT(m_daemon->CountInLog("client connected"), 100u);
  EXPECT_LT(m_daemon->CountInLog("client disconnected"), 100u);
}

TEST_F(DaemonRobustness, FloodsAreLoggedAFewTimesWithACount) {
  auto modem = Plug(kModemIf0);
  StartDaemon({"--log-repeat-window-ms", "400"});
  auto owner = Connect();
  // The owner takes the port first, so that each OPEN of the flooder is refused and gives the
  // daemon a line to log.
  const int32_t port = WaitForPort(*owner, modem->slavePath());
  ASSERT_EQ("SUCCEED", owner->RequestText(port, "OPEN"));
  auto flooder = Connect();
  constexpr int kGoodbyes = 3000;
  constexpr int kOpens = 1000;
  const std::string goodbye =
      EncodeFrame(0, kControl, kDataControl, "CLIENT_DISCONNECT");
  for (int i = 0; i < kGoodbyes; ++i) ASSERT_TRUE(flooder->SendRaw(goodbye));
  int answered = 0;
  for (int i = 0; i < kOpens; ++i) {
    ASSERT_TRUE(flooder->SendControl(port, "OPEN"));
    if (i % 100 == 99)
      while (flooder->Next(0)) ++answered;
  }
  // Writes to a port whose device takes nothing: the queue fills.
  const std::string big(10000, 'x');
  // 200 writes of 10000 bytes are about 2 MB, and the test never reads the master side. With the
  // 32-byte header each message has 10032 bytes, under the 10240 that DecodeFrame takes as the
  // largest.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(owner->SendWrite(port, big));
  while (answered < kOpens && flooder->Next(3000)) ++answered;
  EXPECT_EQ(kOpens, answered);
  // Request takes the next control frame that is no notification, so this works only after the
  // answers to the OPENs have been consumed. Otherwise one of those would be taken for the answer.
  EXPECT_EQ("PORTNOFOUND", flooder->RequestText(200, "GETPORTSTATE"));
  // Upper bounds show that repeats are held back. The lower bound on the queue warning shows that
  // the writes above did fill the queue, without which its upper bound would mean nothing.
  EXPECT_LE(m_daemon->CountInLog("says goodbye"), 5u);
  EXPECT_LE(m_daemon->CountInLog("refused: open by another client"), 5u);
  EXPECT_LE(m_daemon->CountLines(" WARN ", "write queue full"), 5u);
  EXPECT_GE(m_daemon->CountLines(" WARN ", "write queue full"), 1u);
  // After the window the next one carries the count of those held back.
  usleep(500 * 1000);
  ASSERT_TRUE(flooder->SendRaw(goodbye));
  EXPECT_EQ("PORTNOFOUND", flooder->RequestText(200, "GETPORTSTATE"));
  // Five of the 3000 goodbyes are expected in full, so the line after the window has to say "(2995
  // similar lines suppressed)". It is waited for, as the log is a file written by another process.
  EXPECT_TRUE(m_daemon->WaitForLog(
      "(" + std::to_string(kGoodbyes - 5) + " similar lines suppressed)", 2000))
      << m_daemon->Log().substr(0, 4000);
}

TEST_F(DaemonRobustness, StderrNobodyReadsStallsNothing) {
  int pipeEnds[2];
  ASSERT_EQ(0, pipe2(pipeEnds, O_CLOEXEC));
  const std::string run = m_run;
  pid_t daemon = fork();
  if (daemon == 0) {
    // The copy made by dup2 does not inherit O_CLOEXEC, so stderr survives execv while both
    // original pipe ends close in the daemon.
    dup2(pipeEnds[1], STDERR_FILENO);
    std::string binary = DaemonPath();
    std::vector<std::string> args = {
        binary, "--runtime-dir", run, "--watch-dir", m_watch, "--verbose"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  // The parent drops only the write end. It keeps the read end open, unread, until the test is
  // over: with no reader left, writes would fail at once instead of meeting a full pipe.
  close(pipeEnds[1]);
  const std::string path = run + "/" + kPipeName;
  ASSERT_TRUE(WaitUntil([&] { return ConnectOnce(path); }, 10000));
  RawClient client;
  ASSERT_TRUE(client.Connect(path));
  // Far more log than a pipe holds (every frame is logged with --verbose).
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ("PORTNOFOUND", client.RequestText(7, "GETPORTSTATE")) << i;
  kill(daemon, SIGTERM);
  int status = 0;
  EXPECT_TRUE(WaitUntil(
      [&] { return waitpid(daemon, &status, WNOHANG) == daemon; }, 5000))
      << "SIGTERM must still stop it";
  // If the wait above reaped the daemon, waitpid now returns -1 and this block is skipped. It
  // returns 0 only for one still running, which is then killed so that it does not outlive the
  // test.
  if (waitpid(daemon, &status, WNOHANG) == 0) {
    kill(daemon, SIGKILL);
    waitpid(daemon, &status, 0);
  }
  close(pipeEnds[0]);
}

TEST_F(DaemonRobustness, JournalGetsPrioritiesInsteadOfTimeStamps) {
  const std::string logPath = m_tmp.path() + "/journal.log";
  int log =
      open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  struct stat info;
  ASSERT_EQ(0, fstat(log, &info));
  // JOURNAL_STREAM holds device and inode of the journal's stream as "device:inode". They are
  // taken from the very file that becomes stderr, so that the two agree.
  const std::string stream =
      std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  pid_t daemon = fork();
  if (daemon == 0) {
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    dup2(log, STDERR_FILENO);
    std::string binary = DaemonPath();
    std::vector<std::string> args = {binary, "--runtime-dir", m_run,
                                     "--watch-dir", m_watch};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(log);
  const std::string path = m_run + "/" + kPipeName;
  ASSERT_TRUE(WaitUntil([&] { return ConnectOnce(path); }, 10000));
  kill(daemon, SIGTERM);
  int status = 0;
  // The log is read only after the daemon has ended, so the last line cannot be half written.
  waitpid(daemon, &status, 0);
  std::ifstream lines(logPath);
  size_t count = 0;
  // rfind with position 0 matches only at the very start, so a time stamp in front of the priority
  // fails the line. 6 and 4 are the syslog levels for information and warning.
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(line.rfind("<6>INFO ", 0) == 0 ||
                line.rfind("<4>WARN ", 0) == 0)
        << line;
  // Without a minimum, an empty log would pass the loop above unchecked.
  EXPECT_GE(count, 3u);
}

TEST_F(DaemonRobustness, SlowReaderOfAFastPortLosesNothing) {
  auto modem = Plug(kModemIf0);
  StartDaemon({}, kSettleMs);
  auto client = Connect();
  const int32_t port = WaitForPort(*client, modem->slavePath());
  ASSERT_EQ("SUCCEED", client->RequestText(port, "OPEN"));
  // 4 MiB as fast as the pty takes it, read at a few MB/s.
  constexpr size_t kTotal = 4u << 20;
  std::string stream(kTotal, '\0');
  // The pattern moves on by one letter every 4096 bytes, so a lost or swapped block does not fit
  // in unnoticed: byte 0 is 'A', byte 1 'H', and byte 4096 'V' where the plain step of seven would
  // give 'U'.
  for (size_t i = 0; i < kTotal; ++i)
    stream[i] = static_cast<char>('A' + (i * 7 + i / 4096) % 26);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Non-blocking with waits: a daemon that let go of the tty must not
    // leave this thread stuck on a full pty.
    const int fd = modem->master();
    size_t done = 0;
    // Only bytes the pty accepted count as done, so a short write goes on where it stopped. The
    // 100 ms limit on poll makes the thread look at `stop` regularly.
    while (done < kTotal && !stop) {
      struct pollfd wait = {fd, POLLOUT, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      ssize_t n = write(fd, stream.data() + done, kTotal - done);
      if (n > 0) done += static_cast<size_t>(n);
    }
  });
  std::string received;
  const int64_t until = NowMs() + 60000;
  while (received.size() < kTotal && NowMs() < until) {
    std::optional<Frame> frame = client->Next(2000);
    if (!frame) break;
    if (frame->command == kPortData && frame->port == port)
      received += frame->payload;
    // This pause makes the reader slow: fewer than 1000 frames a second, each of at most 10208
    // payload bytes.
    usleep(1000);
  }
  // Must come before the join. If the loop above gave up early, the writer may never reach kTotal
  // and would be waited for without end.
  stop = true;
  writer.join();
  EXPECT_EQ(kTotal, received.size());
  EXPECT_TRUE(received == stream) << "bytes lost or out of order";
  EXPECT_EQ(0u, m_daemon->CountInLog("does not read"))
      << "cut although it reads";
}

// Nothing to do, nothing done: a client holding a port open, both silent,
// wakes none of the daemon's threads (no check runs on a timer of its own).
TEST_F(DaemonRobustness, SilentClientAndPortLetTheDaemonSleep) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own thread wakes the process";
#endif
  auto modem = Plug(kModemIf0);
  StartDaemon({}, kSettleMs);
  auto client = Connect();
  const int32_t port = WaitForPort(*client, modem->slavePath());
  ASSERT_EQ("SUCCEED", client->RequestText(port, "OPEN"));
  usleep(300000);  // what the OPEN set going has ended
  const int64_t before = ContextSwitches(m_daemon->pid());
  ASSERT_GE(before, 0);
  usleep(2000000);
  // Two switches are tolerated over the two seconds. A timer of 500 ms on any thread would add
  // about four and fail.
  const int64_t woken = ContextSwitches(m_daemon->pid()) - before;
  EXPECT_LE(woken, 2) << "the daemon woke while nothing happened";
  // Asleep, not stuck.
  modem->Write("hello");
  std::optional<Frame> data = client->Next(3000);
  ASSERT_TRUE(data);
  EXPECT_EQ("hello", data->payload);
}

// Ports streaming on several reader loops while clients open, close, stop
// reading and vanish: each client gets an OPEN's answer before that port's
// data and every port's bytes in order without a gap (back-pressure loses
// nothing); the daemon goes on serving and ends cleanly (the TSan suite
// runs this against the threads).
TEST_F(DaemonRobustness, StreamsOnManyPortsWhileClientsComeAndGo) {
  constexpr int kPorts = 8, kClients = 4;
  // 251 divides no power of two, so a lost chunk of 2048 bytes moves the sequence by 40 and is
  // seen. With a period of 256 the same loss would leave no trace.
  constexpr uint32_t kPeriod = 251;  // byte i of a stream is i % 251
  std::vector<std::unique_ptr<PtyInterface>> modems;
  for (int i = 0; i < kPorts; ++i)
    modems.push_back(
        Plug("usb-Acme_Modem_S" + std::to_string(i) + "-if00-port0"));
  StartDaemon({"--io-loops", "3"});
  auto lister = Connect();
  std::vector<int32_t> ports;
  for (auto& modem : modems) {
    ports.push_back(WaitForPort(*lister, modem->slavePath()));
    ASSERT_GE(ports.back(), 0);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (auto& modem : modems)
    writers.emplace_back([&stop, fd = modem->master()] {
      // A blocking write to a full pty could hold the thread after `stop` is set, and the join at
      // the end would hang.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      uint32_t at = 0;
      char chunk[2048];
      while (!stop) {
        for (size_t i = 0; i < sizeof chunk; ++i)
          chunk[i] = static_cast<char>((at + i) % kPeriod);
        ssize_t n = write(fd, chunk, sizeof chunk);
        // The position advances by what was accepted. If 1500 of 2048 bytes went in, the next
        // chunk starts with 1500 % 251 = 245, just where the stream broke off.
        if (n > 0) at += static_cast<uint32_t>(n);
        usleep(500);
      }
    });
  std::mutex lock;
  std::vector<std::string> faults;
  // Client threads only collect what went wrong, under the lock, and the main thread reports it
  // after joining them. Ten entries are enough, since one gap can cause many more.
  auto fault = [&](const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    if (faults.size() < 10) faults.push_back(what);
  };
  std::atomic<size_t> checked{0};
  std::vector<std::thread> clients;
  // `c` is captured by value because the loop changes it while the threads run; everything else is
  // shared by reference and outlives them, as they are joined below.
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      // A fixed seed per client, 1 to 4, with its own state for rand_r: each thread draws the same
      // numbers in every run and shares no generator.
      unsigned seed = static_cast<unsigned>(c + 1);
      const int64_t until = NowMs() + 2500;
      while (NowMs() < until) {
        RawClient client;
        if (!client.Connect(m_daemon->socketPath())) {
          fault("cannot connect");
          return;
        }
        // The next byte expected per port (-1: none seen since the OPEN).
        std::map<int32_t, int> expect;
        for (int k = 0; k < 2; ++k) {
          const int32_t port = ports[rand_r(&seed) % kPorts];
          if (expect.count(port)) continue;
          client.SendControl(port, "OPEN");
          // Waits for the first frame of this port. Data of a port opened in the previous round is
          // skipped here and not recorded, so that port's entry stays -1 and its check starts with
          // the first byte read later.
          for (;;) {
            std::optional<Frame> frame = client.Next(3000);
            if (!frame) {
              fault("OPEN unanswered");
              return;
            }
            if (frame->port != port) continue;
            if (frame->command == kPortData) {
              fault("data before the OPEN's answer");
              break;
            }
            // Any other answer is no fault, since another client may hold the port. The port then
            // stays out of `expect`, and data for it counts as an error.
            if (frame->Text() == "SUCCEED") expect[port] = -1;
            break;
          }
        }
        // 0 closes its ports before leaving, 1 leaves without a word, 2 also stops reading near
        // the end. That pause of 150 ms begins within the last 100 ms, so at most one more frame
        // is read afterwards.
        const int action = rand_r(&seed) % 3;
        const int64_t readUntil = NowMs() + 100 + rand_r(&seed) % 200;
        while (NowMs() < readUntil) {
          // A client that stops reading for a while: its ports pause.
          if (action == 2 && NowMs() > readUntil - 100) usleep(150000);
          std::optional<Frame> frame = client.Next(50);
          if (!frame || frame->command != kPortData) continue;
          auto found = expect.find(frame->port);
          if (found == expect.end()) {
            fault("data of a port not open");
            continue;
          }
          for (char byte : frame->payload) {
            // char may be signed, and a byte such as 200 would then compare as a negative number.
            const int value = static_cast<unsigned char>(byte);
            // The first byte after an OPEN only sets the starting point, because the port was
            // streaming before. From then on each byte must follow the last, with 0 after 250.
            if (found->second >= 0 && value != found->second) {
              fault("port " + std::to_string(frame->port) + ": " +
                    std::to_string(value) + " where " +
                    std::to_string(found->second) + " was next");
              return;
            }
            found->second = static_cast<int>((value + 1) % kPeriod);
          }
          checked += frame->payload.size();
        }
        if (action == 0)
          for (const auto& open : expect)
            client.SendControl(open.first, "CLOSE");
        // Otherwise the client vanishes with its ports open.
      }
    });
  // The clients are joined while the writers still stream, so the last of them leave under load
  // too. Only then are the writers told to stop.
  for (auto& client : clients) client.join();
  stop = true;
  for (auto& writer : writers) writer.join();
  for (const std::string& what : faults) ADD_FAILURE() << what;
  // Guards against a run in which hardly any data flowed and the order check had nothing to look
  // at.
  EXPECT_GT(checked.load(), 64u * 1024) << "too little streamed to tell";
  EXPECT_FALSE(lister->RequestText(ports[0], "GETPORTSTATE").empty())
      << "the daemon still answers";
}

TEST_F(DaemonRobustness, HolderLookupsDoNotCostEveryRequest) {
  auto modem = Plug(kModemIf0);
  StartDaemon();
  auto client = Connect();
  const int32_t port = WaitForPort(*client, modem->slavePath());
  // A process with many descriptors makes every look through /proc slow.
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  rlimit raised = limit;
  // The soft limit can be raised without privileges only up to the hard one, hence the minimum.
  raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 40000);
  setrlimit(RLIMIT_NOFILE, &raised);
  std::vector<int> extra;
  // Ends at the first failed open, so a host with a low limit holds fewer descriptors and the test
  // still runs. The failure message tells how many there were.
  for (int i = 0; i < 30000; ++i) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    extra.push_back(fd);
  }
  const int64_t start = NowMs();
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ("PORTFREE", client->RequestText(port, "GETPORTSTATE"));
  const int64_t took = NowMs() - start;
  // Descriptors and limit are restored before the result is judged, so later tests in this process
  // start as usual.
  for (int fd : extra) close(fd);
  setrlimit(RLIMIT_NOFILE, &limit);
  // One look per request would take several seconds here.
  EXPECT_LT(took, 2000) << extra.size() << " descriptors held";
}

TEST_F(DaemonRobustness, WatchedDirectoryMustBeTrusted) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;  // -1: ours
    const char* logged;
  };
  const Case cases[] = {
      {"writable by all", 0777, static_cast<uid_t>(-1), "writable by others"},
      {"writable by its group", 0775, static_cast<uid_t>(-1),
       "writable by its group"},
      {"another user's", 0755, 4321, "belongs to uid 4321"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a directory to another user needs root, so that case is passed over without it.
    if (c.owner != static_cast<uid_t>(-1) && geteuid() != 0) continue;
    // Sets the mode afresh for each case, which also undoes what the previous one left.
    chmod(m_watch.c_str(), c.mode);
    if (c.owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(0, chown(m_watch.c_str(), c.owner, static_cast<gid_t>(-1)));
    }
    std::string log;
    EXPECT_EQ(1, RunDaemonToExit(
                     {"--runtime-dir", m_run, "--watch-dir", m_watch}, &log));
    EXPECT_NE(std::string::npos, log.find("refusing watched directory")) << log;
    EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
    // Takes the directory back for the next case and for the cleanup. Where the owner was never
    // changed this has no effect.
    EXPECT_EQ(0, chown(m_watch.c_str(), geteuid(), static_cast<gid_t>(-1)));
  }
  // The counterpart to the refusals: the same directory with our uid and mode 0755 has to be
  // accepted.
  chmod(m_watch.c_str(), 0755);
  StartDaemon();
}

TEST_F(DaemonRobustness, GroupMemberReachesAServiceMadeRuntimeDirectory) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: prepares the directory as the service "
                    "manager does and connects as another user";
  struct group* dialout = getgrnam("dialout");
  if (!dialout) GTEST_SKIP() << "no group dialout on this host";
  const gid_t gid = dialout->gr_gid;
  // As the service manager leaves it: root:root 0750. The other user must
  // get through the temporary directory above it.
  chmod(m_tmp.path().c_str(), 0711);
  ASSERT_EQ(0, chown(m_run.c_str(), 0, 0));
  ASSERT_EQ(0, chmod(m_run.c_str(), 0750));
  StartDaemon({"--socket-group", "dialout"});
  const std::string path = m_daemon->socketPath();
  EXPECT_EQ(0, ExitOf(InChild([&] { return EnumerateAsUser(path, gid, {}); })))
      << m_daemon->Log();
  // Also with more supplementary groups than a fixed buffer holds.
  std::vector<gid_t> many;
  // 300 groups come before dialout, which is number 301, so a lookup that stops early misses the
  // one that matters.
  for (gid_t g = 70000; g < 70300; ++g) many.push_back(g);
  many.push_back(gid);
  EXPECT_EQ(0, ExitOf(InChild([&] {
              std::vector<gid_t> groups = many;
              if (setgroups(groups.size(), groups.data()) != 0) return false;
              // The primary group 70500 is not in the list, so access can come only through the
              // supplementary dialout entry.
              if (setgid(70500) != 0 || setuid(54321) != 0) return false;
              RawClient client;
              return client.Connect(path) &&
                     client.RequestText(200, "GETPORTSTATE") == "PORTNOFOUND";
            })))
      << m_daemon->Log();
}

TEST_F(DaemonRobustness, ForeignSocketsAtTheSocketPath) {
  const std::string path = m_run + "/" + kPipeName;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  struct Case {
    const char* what;
    int type;
    const char* logged;
  };
  const Case cases[] = {
      // Another program's live stream socket is not stale.
      {"stream socket", SOCK_STREAM, "socket of another program"},
      // A server whose backlog is full answers at once, not never.
      {"full backlog", SOCK_SEQPACKET, "another instance is already serving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int listener = socket(AF_UNIX, c.type | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<struct sockaddr*>(&address),
                      sizeof address));
    ASSERT_EQ(0, listen(listener, 0));
    std::vector<int> fillers;
    if (c.type == SOCK_SEQPACKET) {
      // A non-blocking connect fails as soon as the queue is full, where a blocking one would
      // wait. Nobody calls accept, so the queue stays full while the daemon probes it.
      for (int i = 0; i < 64; ++i) {
        int fd =
            socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(fd);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&address),
                    sizeof address) != 0)
          break;
      }
    }
    std::string log;
    const int64_t start = NowMs();
    EXPECT_EQ(1,
              RunDaemonToExit({"--runtime-dir", m_run, "--watch-dir", m_watch},
                              &log, 5000));
    // Below the 5000 ms after which RunDaemonToExit kills the daemon, so exiting by itself and
    // being killed cannot be confused.
    EXPECT_LT(NowMs() - start, 4000);
    EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
    struct stat info;
    EXPECT_EQ(0, lstat(path.c_str(), &info)) << "left in place";
    for (int fd : fillers) close(fd);
    close(listener);
    // bind fails on a path that exists, so the next case needs the file gone. Closing the listener
    // does not remove it.
    unlink(path.c_str());
  }
}

TEST_F(DaemonRobustness, ProcessNameCannotForgeLogLines) {
  StartDaemon();
  const std::string path = m_daemon->socketPath();
  EXPECT_EQ(0, ExitOf(InChild([&] {
              // A process name holds 15 characters and a terminator; this one has 14, so nothing
              // is cut off.
              prctl(PR_SET_NAME, "x\nFORGED ERROR", 0, 0, 0);
              RawClient client;
              return client.Connect(path) &&
                     client.RequestText(200, "GETPORTSTATE") == "PORTNOFOUND";
            })));
  EXPECT_TRUE(m_daemon->WaitForLog("x?FORGED", 2000)) << m_daemon->Log();
  // The name must not begin a line of its own. The wait above has made sure that the entry is
  // already in the log, so finding nothing here means something.
  EXPECT_EQ(std::string::npos, m_daemon->Log().find("\nFORGED"));
}

}  // namespace
}  // namespace daemontest
