// qern_daemon_bench: qernsmgr-commmgr under load. For --seconds (60): one
// process connects and closes as fast as it can, 16 client processes flood
// requests (port states, refused opens, unknown requests, bad frames,
// goodbyes), and a well-behaved client asks GETPORTSTATE every 10 ms. Then
// a pty streams 16 MiB at full speed to a client that reads slowly.
// With --fair the load is instead: one process holding 255 idle
// connections, the connect loop, a client walking the states of 16 ports in
// turn and a process holding 19,000 descriptors (what a holder look must
// walk through).
// Prints the figures; exits 1 when a target is missed (median under 2 ms in
// every 5 s window, log under 1 MB, nothing of the stream lost). --daemon
// PATH runs another build of the daemon.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "seqpacket_client.h"

namespace {

using namespace qern_bench;

// Wall-clock time for the stamp in a frame, in whole milliseconds because the nanoseconds are
// divided as integers. Waits are measured with NowMs instead, which clock changes do not disturb.
double WallMs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Lays out the 32-byte header in host byte order: port, command, data type and payload size as
// int32 at 0, 4, 8 and 12, the stamp as a double at 16, 3000 at 24 and zero at 28. The payload
// follows at byte 32.
std::string Frame(int32_t port, int32_t command, int32_t dataType,
                  const std::string& payload) {
  std::string message(32, '\0');
  const int32_t fields[4] = {port, command, dataType,
                             static_cast<int32_t>(payload.size())};
  memcpy(&message[0], fields, 16);
  const double stamp = WallMs();
  memcpy(&message[16], &stamp, 8);
  const int32_t ms = 3000, reserved = 0;
  memcpy(&message[24], &ms, 4);
  memcpy(&message[28], &reserved, 4);
  return message + payload;
}

// The first port number in an ENUMERATE answer, -1 when none.
int32_t FirstPort(int fd) {
  const std::string request = Frame(0, kControl, kDataControl, "ENUMERATE");
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string answer = Receive(fd, 3000);
  // 48 bytes hold the header, the entry count at 32, the name length at 36 and, with an empty
  // name, the two int32 values behind it.
  if (answer.size() < 48 || Int32At(answer, 32) < 1) return -1;
  const size_t nameLength = static_cast<size_t>(Int32At(answer, 36));
  const size_t at = 40 + nameLength;
  // The name pushes those two values back, so the size is checked again. With a name of 5 bytes
  // they start at 45 and the port number is read at 49.
  if (answer.size() < at + 8) return -1;
  return Int32At(answer, at + 4);
}

// Resident memory from /proc, or -1 when the status file cannot be opened or has no VmRSS line.
long RssKb(pid_t pid) {
  FILE* status =
      fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!status) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, status))
    if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  fclose(status);
  return kb;
}

// Runs body in a child process and returns the child's pid, which main needs to kill and reap it.
// The bodies used here loop without end.
pid_t Forked(void (*body)(const std::string&, int32_t), const std::string& path,
             int32_t port) {
  pid_t pid = fork();
  if (pid == 0) {
    body(path, port);
    // _exit skips the exit handlers and does not flush the output buffers copied from the parent,
    // which would print their text twice.
    _exit(0);
  }
  return pid;
}

// A refused connect is retried at once, so refusals are part of the load too.
void Churn(const std::string& path, int32_t) {
  for (;;) {
    int fd = Connect(path);
    if (fd >= 0) close(fd);
  }
}

void Flood(const std::string& path, int32_t port) {
  const std::string requests[] = {
      Frame(port, kControl, kDataControl, "GETPORTSTATE"),
      Frame(port, kControl, kDataControl, "OPEN"),
      Frame(port, kControl, kDataControl, "CLOSE"),
      Frame(200, kControl, kDataControl, "GETPORTSTATE"),
      Frame(7, kControl, kDataControl, "FROBNICATE"),
      Frame(0, kControl, kDataControl, "ENUMERATE"),
      Frame(0, kControl, kDataControl, "CLIENT_DISCONNECT"),
      Frame(200, kPortData, kDataAt, "AT\r"),
      std::string(10, 'x'),
  };
  for (;;) {
    int fd = Connect(path);
    if (fd < 0) continue;
    // One connection carries 2000 rounds of the nine requests before it is replaced, so the load
    // falls on request handling, where Churn loads connecting.
    for (int round = 0; round < 2000; ++round) {
      for (const std::string& request : requests)
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) break;
      char buffer[10240];
      // Takes whatever answers are there without waiting, so they do not pile up unread; the loop
      // ends when the queue is empty or the connection is closed.
      while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
    }
    close(fd);
  }
}

void IdleConnections(const std::string& path, int32_t) {
  std::vector<int> fds;
  // The descriptors are not closed, so the connections stay until the process is killed. A refused
  // connect only stores -1 and the count goes on.
  for (int i = 0; i < 255; ++i) fds.push_back(Connect(path));
  for (;;) pause();
}

// GETPORTSTATE of each of 16 ports in turn, as fast as answers come.
void PortWalker(const std::string& path, int32_t first) {
  int fd = Connect(path);
  // Starts at first and wraps after 16 ports: with first = 3 it goes 3, 4, up to 18, then (18 - 3
  // + 1) % 16 = 0 leads back to 3.
  for (int32_t port = first;; port = first + (port - first + 1) % 16) {
    const std::string request =
        Frame(port, kControl, kDataControl, "GETPORTSTATE");
    // Waiting for a message before the next request keeps the pace to the daemon's answers. After
    // a failed send or 3 s of silence the connection is replaced and the walk goes on with the
    // next port.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 ||
        Receive(fd, 3000).empty()) {
      close(fd);
      fd = Connect(path);
    }
  }
}

void ManyDescriptors(const std::string&, int32_t) {
  // Leaves room above the 19,000 opens. Where the limit cannot be raised that far, the loop below
  // stops at the first failed open and the process holds what it got.
  struct rlimit limit = {20000, 20000};
  setrlimit(RLIMIT_NOFILE, &limit);
  for (int i = 0; i < 19000; ++i)
    if (open("/dev/null", O_RDONLY) < 0) break;
  for (;;) pause();
}

// The waits, in ms, of the requests sent within one 5 s stretch of the load.
struct Window {
  std::vector<double> waits;
};

// Works on its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values: of 4 values, the third. Empty input gives -1.
double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Takes the value at index size * share, rounded down: of 150 values at 0.99 that is index 148,
// the 149th smallest. The min keeps a share of 1 inside the array.
double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<size_t>(values.size() * share))];
}

// The stream: 16 MiB into the pty at full speed, read slowly by a client.
bool StreamToSlowReader(const std::string& path, int32_t port, int master) {
  int fd = Connect(path);
  const std::string open = Frame(port, kControl, kDataControl, "OPEN");
  send(fd, open.data(), open.size(), MSG_NOSIGNAL);
  std::string answer = Receive(fd, 3000);
  if (answer.substr(32) != "SUCCEED") {
    printf("stream: OPEN failed: %s\n",
           answer.size() > 32 ? answer.c_str() + 32 : "");
    return false;
  }
  constexpr size_t kTotal = 16u << 20;
  std::string stream(kTotal, '\0');
  // Letters only, so no byte has a special meaning to the terminal layer. The step of 13
  // alternates two letters, and i / 4093 moves on to another pair every 4093 bytes, so displaced
  // blocks show up in the final comparison.
  for (size_t i = 0; i < kTotal; ++i)
    stream[i] = static_cast<char>('A' + (i * 13 + i / 4093) % 26);
  const double start = NowMs();
  // Writing has its own thread because it blocks whenever the pty is full, while this thread must
  // go on reading to make room.
  std::thread writer([&] {
    // With O_NONBLOCK set, a full pty would make write fail and end the loop early; blocking mode
    // makes it wait instead.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) & ~O_NONBLOCK);
    size_t done = 0;
    while (done < kTotal) {
      ssize_t n = write(master, stream.data() + done, kTotal - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  std::string received;
  size_t frames = 0;
  bool cut = false;
  while (received.size() < kTotal) {
    // Five seconds without a message count as the end of the connection, as a real close does.
    std::string message = Receive(fd, 5000);
    if (message.empty()) {
      cut = true;
      break;
    }
    // Only port data is added to the stream; other messages still count towards the reader's
    // pauses.
    if (Int32At(message, 4) == kPortData) received += message.substr(32);
    // A slow reader: a pause after every 8 frames.
    if (++frames % 8 == 0) usleep(2000);
  }
  writer.join();
  const double took = (NowMs() - start) / 1000;
  // One comparison of the whole 16 MiB finds lost, changed, repeated and reordered bytes alike.
  const bool whole = received == stream;
  printf(
      "stream: %zu of %zu bytes in %.1f s (%.1f MB/s to the reader), %s, %s\n",
      received.size(), kTotal, took, received.size() / took / 1e6,
      whole ? "nothing lost, in order" : "LOST OR REORDERED",
      cut ? "connection ended" : "connection kept");
  close(fd);
  return whole && !cut;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  const char* daemonPath = QERN_COMMMGR_PATH;
  bool fair = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
      seconds = atoi(argv[++i]);
    if (strcmp(argv[i], "--daemon") == 0 && i + 1 < argc)
      daemonPath = argv[++i];
    if (strcmp(argv[i], "--fair") == 0) fair = true;
  }
  // The ignored signal is inherited by the forked clients and survives exec, so it holds for the
  // daemon as well.
  signal(SIGPIPE, SIG_IGN);

  char base[] = "/tmp/qern-daemon-bench-XXXXXX";
  if (!mkdtemp(base)) return 2;
  const std::string dir = base, run = dir + "/run", watch = dir + "/watch",
                    logPath = dir + "/daemon.log";
  mkdir(watch.c_str(), 0755);
  int master = -1, slave = -1;
  char tty[128];
  if (openpty(&master, &slave, tty, nullptr, nullptr) != 0) return 2;
  // Only the master stays open here; the daemon reaches the slave side by name through the link in
  // the watch directory.
  close(slave);
  symlink(tty, (watch + "/usb-Bench_Modem_1-if00-port0").c_str());
  // Their masters stay open for the whole run, which keeps the ptys alive. The size of this list
  // also tells the cleanup how many links to remove.
  std::vector<int> walked;  // the other 15 ports of --fair
  for (int i = 1; fair && i < 16; ++i) {
    int otherMaster, otherSlave;
    char otherTty[128];
    if (openpty(&otherMaster, &otherSlave, otherTty, nullptr, nullptr) != 0)
      return 2;
    close(otherSlave);
    walked.push_back(otherMaster);
    symlink(otherTty, (watch + "/usb-Bench_Modem_1-if" +
                       std::to_string(10 + i) + "-port0")
                          .c_str());
  }

  pid_t daemon = fork();
  if (daemon == 0) {
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // What the daemon writes to stderr becomes the log file whose size is judged later.
    dup2(log, STDERR_FILENO);
    // --fair: the process limit out of the way, so 255 connections are
    // held and a full table must make room.
    if (fair)
      execl(daemonPath, daemonPath, "--runtime-dir", run.c_str(), "--watch-dir",
            watch.c_str(), "--clients-per-process", "1000",
            "--clients-per-user", "1000", static_cast<char*>(nullptr));
    else
      execl(daemonPath, daemonPath, "--runtime-dir", run.c_str(), "--watch-dir",
            watch.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec failed. The parent then finds no socket to connect to and gives up
    // after its tries.
    _exit(127);
  }
  const std::string path = run + "/" + kPipeName;
  int good = -1;
  // Up to 500 tries with 10 ms before each, so the daemon has about 5 s to create its socket.
  for (int i = 0; i < 500 && good < 0; ++i) {
    usleep(10000);
    good = Connect(path);
  }
  if (good < 0) {
    fprintf(stderr, "daemon did not start\n");
    return 2;
  }
  const int32_t port = FirstPort(good);
  printf("daemon pid %d, port %d (%s), %d s of load\n", daemon, port, tty,
         seconds);

  if (fair) usleep(500 * 1000);  // all 16 ports settled
  std::vector<pid_t> load = {Forked(Churn, path, port)};
  if (fair) {
    load.push_back(Forked(IdleConnections, path, port));
    load.push_back(Forked(PortWalker, path, port));
    load.push_back(Forked(ManyDescriptors, path, port));
  } else {
    for (int i = 0; i < 16; ++i) load.push_back(Forked(Flood, path, port));
  }

  const std::string state = Frame(port, kControl, kDataControl, "GETPORTSTATE");
  // Rounded up, so a last stretch shorter than 5 s gets a window of its own: 12 s give (12 + 4) /
  // 5 = 3 windows.
  std::vector<Window> windows(static_cast<size_t>((seconds + 4) / 5));
  std::vector<double> all;
  long rssFirst = RssKb(daemon), rssMax = rssFirst;
  int unanswered = 0;
  const double start = NowMs();
  double nextRss = start + 1000;
  while (NowMs() - start < seconds * 1000.0) {
    const double before = NowMs();
    send(good, state.data(), state.size(), MSG_NOSIGNAL);
    std::string answer;
    // Other messages can arrive on this connection, so it reads on until the payload starts with
    // one of the two port states or nothing comes for 3 s.
    do {
      answer = Receive(good, 3000);
    } while (!answer.empty() && answer.substr(32, 6) != "PORTFR" &&
             answer.substr(32, 6) != "PORTBU");
    const double wait = NowMs() - before;
    if (answer.empty()) ++unanswered;
    // An unanswered request is recorded too, with the time spent waiting, so it weighs on the
    // percentiles and the maximum.
    all.push_back(wait);
    // The request time is read after the loop's own check and can lie just past the end. With 60
    // s, index 12 is then put into the last window, 11.
    windows[std::min(windows.size() - 1,
                     static_cast<size_t>((before - start) / 5000))]
        .waits.push_back(wait);
    if (NowMs() >= nextRss) {
      // Memory is sampled about once a second, so reading /proc does not disturb the 10 ms rhythm
      // of requests.
      rssMax = std::max(rssMax, RssKb(daemon));
      nextRss += 1000;
    }
    usleep(10000);
  }
  for (pid_t pid : load) kill(pid, SIGKILL);
  // The load processes are reaped before the memory is read again, so that figure belongs to a
  // daemon whose load has ended.
  for (pid_t pid : load) waitpid(pid, nullptr, 0);
  const long rssAfterLoad = RssKb(daemon);

  double worstMedian = 0;
  printf("GETPORTSTATE of a free port, ms per 5 s window (median / p99):");
  for (const Window& window : windows) {
    const double median = Median(window.waits);
    // The slowest window decides, so one bad stretch cannot hide behind a good overall median.
    worstMedian = std::max(worstMedian, median);
    printf(" %.2f/%.1f", median, Percentile(window.waits, 0.99));
  }
  printf(
      "\nGETPORTSTATE overall: %zu requests, median %.2f ms, p99 %.1f ms, "
      "max %.1f ms, %d unanswered\n",
      all.size(), Median(all), Percentile(all, 0.99),
      *std::max_element(all.begin(), all.end()), unanswered);
  struct stat info;
  // The log is measured before the stream runs, so its limit covers start-up and the load only.
  stat(logPath.c_str(), &info);
  const long logBytes = static_cast<long>(info.st_size);
  printf("daemon RSS: %ld kB at start, %ld kB at most, %ld kB after the load\n",
         rssFirst, rssMax, rssAfterLoad);
  printf("daemon log: %ld bytes\n", logBytes);

  const bool streamOk = StreamToSlowReader(path, port, master);
  kill(daemon, SIGTERM);
  // Waits for the daemon to exit before its log and directories are removed.
  waitpid(daemon, nullptr, 0);
  close(good);
  const bool ok =
      worstMedian < 2.0 && logBytes < 1000000 && streamOk && unanswered == 0;
  printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
  if (ok) {
    unlink(logPath.c_str());
    unlink((watch + "/usb-Bench_Modem_1-if00-port0").c_str());
    for (int i = 1; i <= static_cast<int>(walked.size()); ++i)
      unlink(
          (watch + "/usb-Bench_Modem_1-if" + std::to_string(10 + i) + "-port0")
              .c_str());
    rmdir(watch.c_str());
    rmdir(dir.c_str());
  } else {
    printf("log kept: %s\n", logPath.c_str());
  }
  return ok ? 0 : 1;
}
