// qernsmgr pty against the library it is built on, in the same run: the
// same modem (the simulator behind the daemon), the same work, once
// through QERNSMgr directly and once through a bridge's pseudo-terminal.
//   AT round trip: "AT\r" written, "OK\r\n" back (median, p90).
//   Stream: a data call (ATD*99#) whose far end sends back what it gets;
//   bytes written as fast as they go, timed until every byte is back.
// Prints one Markdown table: each figure direct, through the bridge, and
// the ratio bridge / direct.
//   qern_bench_pty [--round-trips N] [--stream-kib N]
#include <QERNSMgr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

// Takes the nearest rank in a sorted copy: for 2000 samples and 0.9, 1799.1 + 0.5 is cut to index
// 1799. The fraction must lie within 0 to 1 to keep the index in range.
double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(fraction * (samples.size() - 1) + 0.5);
  return samples[rank];
}

// Runs argv[0] with no input and with both outputs in `log`. It must be a path, since execv does
// not search PATH. Returns -1 when fork fails, which Stop ignores.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv failed. _exit keeps the child from running the parent's exit handlers
    // and from flushing its copied stdio buffers.
    _exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  // Also covers a process that was never started; kill with 0 or -1 would signal a whole group of
  // processes.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  // Reaps the child, so it is gone before the caller stops the next one.
  waitpid(pid, &status, 0);
}

// Tests the condition at least once, and looks at the limit only between tests, so a slow `done`
// can overrun it.
bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  auto start = Clock::now();
  while (!done()) {
    if (MsSince(start) > timeoutMs) return false;
    usleep(20 * 1000);
  }
  return true;
}

std::string Slurp(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The port of interface `iface` ("02") in `qernsmgr list`; -1 if absent.
int PortOfInterface(const std::string& list, const std::string& iface) {
  std::istringstream lines(list);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    // Counted from the end of the line, so extra words in front do no harm: in "a b 7 02 c d" the
    // interface is third from last and the port, 7, is just before it.
    if (fields.size() >= 4 && fields[fields.size() - 3] == iface)
      return std::atoi(fields[fields.size() - 4].c_str());
  }
  return -1;
}

// What the device sent, from either path.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;  // in command mode
  size_t count = 0;  // bytes, in a data call
  bool counting = false;
  void Add(const char* data, size_t length) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (counting)
        count += length;
      else
        text.append(data, length);
    }
    // Notified after the lock is released, so the woken thread need not wait for the mutex.
    changed.notify_all();
  }
  // An answer that came before the call is found too, so nothing is lost between a Write and this
  // wait. The text is dropped afterwards, seen or not, so each command starts clean but anything
  // behind the match is gone.
  bool WaitText(const std::string& until, int timeoutMs) {
    std::unique_lock<std::mutex> hold(mutex);
    bool seen =
        changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                         [&] { return text.find(until) != std::string::npos; });
    text.clear();
    return seen;
  }
  bool WaitCount(size_t total, int timeoutMs) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                            [&] { return count >= total; });
  }
  void StartCounting() {
    std::lock_guard<std::mutex> hold(mutex);
    // From here on bytes are only counted, so a long stream neither fills `text` nor is searched.
    counting = true;
    count = 0;
  }
  void StopCounting() {
    std::lock_guard<std::mutex> hold(mutex);
    counting = false;
    text.clear();
  }
};

// Global because the callback gets no argument that could lead it to a Path.
Received g_direct;
void QERNMGR_CALL OnDirectData(const char* data, int32_t length) {
  if (data && length > 0) g_direct.Add(data, static_cast<size_t>(length));
}

// One path to the modem: writes and what came back.
struct Path {
  virtual ~Path() = default;
  virtual bool Write(const std::string& bytes) = 0;
  virtual Received& In() = 0;
};

struct DirectPath : Path {
  int32_t port;
  explicit DirectPath(int32_t p) : port(p) {}
  bool Write(const std::string& bytes) override {
    int32_t result = 0;
    return QERNMGR_Write(port, bytes.data(), static_cast<int32_t>(bytes.size()),
                         0, &result) == QERNMGR_SUCCESS;
  }
  Received& In() override { return g_direct; }
};

// The reader thread collects into `received` from the constructor on. If the open fails, fd stays
// -1 and no thread is started, so the caller checks fd before using the path.
struct PtyPath : Path {
  int fd = -1;
  Received received;
  std::thread reader;
  bool stop = false;
  explicit PtyPath(const std::string& link) {
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
    fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return;
    struct termios mode;
    tcgetattr(fd, &mode);
    // In the default mode the terminal would echo, turn "\r" into "\n" and hold input back until a
    // line ends, which would spoil both the answers and the byte count.
    cfmakeraw(&mode);
    tcsetattr(fd, TCSANOW, &mode);
    reader = std::thread([this] {
      char buffer[65536];
      while (!stop) {
        struct pollfd p = {fd, POLLIN, 0};
        // The 50 ms limit lets the loop look at `stop` even when nothing arrives.
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        received.Add(buffer, static_cast<size_t>(n));
      }
    });
  }
  ~PtyPath() override {
    stop = true;
    // Joined before the close, so the reader cannot touch a descriptor that is already closed.
    if (reader.joinable()) reader.join();
    if (fd >= 0) close(fd);
  }
  bool Write(const std::string& bytes) override {
    size_t at = 0;
    while (at < bytes.size()) {
      // A terminal may take only part of the bytes, so the rest is offered again.
      ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  Received& In() override { return received; }
};

struct Figures {
  double rtMedianUs = 0, rtP90Us = 0, streamMiBs = 0;
  bool ok = false;
};

// Runs the same steps on either path, which must be in command mode. An early return leaves ok
// false, and main then prints no table.
Figures Measure(Path& path, int roundTrips, size_t streamBytes) {
  Figures figures;
  Received& in = path.In();
  // Turns the modem's echo off, so that later waits see answers and not the commands themselves.
  if (!path.Write("ATE0\r") || !in.WaitText("OK\r\n", 5000)) return figures;
  std::vector<double> samples;
  for (int i = 0; i < roundTrips; ++i) {
    auto start = Clock::now();
    if (!path.Write("AT\r") || !in.WaitText("OK\r\n", 5000)) return figures;
    samples.push_back(MsSince(start) * 1000);
  }
  figures.rtMedianUs = Percentile(samples, 0.5);
  figures.rtP90Us = Percentile(samples, 0.9);
  if (!path.Write("ATD*99#\r") || !in.WaitText("CONNECT\r\n", 5000))
    return figures;
  // Must come before the first chunk, or bytes sent back early would land in `text` and the count
  // would never be complete.
  in.StartCounting();
  const std::string chunk(1024, 'x');  // no '+': never an escape
  auto start = Clock::now();
  // Writing on its own thread lets the 120 s limit run while chunks are still going out.
  std::thread writer([&] {
    // main passes whole KiB, so the chunks add up exactly: 8192 KiB is 8388608 bytes in 8192
    // writes.
    for (size_t sent = 0; sent < streamBytes; sent += chunk.size())
      if (!path.Write(chunk)) return;
  });
  bool all = in.WaitCount(streamBytes, 120000);
  double ms = MsSince(start);
  writer.join();
  in.StopCounting();
  // Each byte counts once although it travels both ways: 8 MiB back after 2000 ms is 4 MiB/s.
  figures.streamMiBs = streamBytes / (1024.0 * 1024.0) / (ms / 1000.0);
  // Back to commands and the call ended, for the next path.
  usleep(1100 * 1000);
  // The modem takes this as an escape only after about a second of silence, which the pause above
  // provides, and it is sent without "\r".
  path.Write("+++");
  in.WaitText("OK\r\n", 3000);
  path.Write("ATH\r");
  in.WaitText("OK\r\n", 3000);
  figures.ok = all;
  return figures;
}

std::string Ratio(double bridge, double direct) {
  if (direct <= 0) return "-";
  char text[32];
  snprintf(text, sizeof(text), "%.2f", bridge / direct);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int roundTrips = 2000;
  size_t streamKib = 8192;
  // Options are read in pairs, so a last one without a value is ignored, as are unknown names.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--round-trips")) roundTrips = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--stream-kib"))
      streamKib = strtoul(argv[i + 1], nullptr, 10);
  }
  char dirTemplate[] = "/tmp/qern-bench-pty.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  const std::string links = dir + "/links", run = dir + "/run",
                    logs = dir + "/logs", link = dir + "/ttyQ0";
  mkdir(run.c_str(), 0700);
  mkdir(logs.c_str(), 0700);
  // Set before anything is started, so the spawned programs inherit it and the library in this
  // process uses the same directory.
  setenv("QERNSMGR_RUNTIME_DIR", run.c_str(), 1);
  pid_t sim = Spawn({QERN_SIM_PATH, "--link-dir", links}, dir + "/sim.log");
  pid_t daemon =
      Spawn({QERN_COMMMGR_PATH, "--watch-dir", links, "--runtime-dir", run,
             "--socket-group", "", "--settle-ms", "50"},
            dir + "/daemon.log");
  const std::string listCommand =
      std::string(QERN_CLI_PATH) + " --log-dir " + logs + " list 2>/dev/null";
  std::string list;
  int directPort = -1, bridgePort = -1;
  // The ports appear only once the daemon has found the simulated modem, so the list is asked for
  // until both interfaces show. Each path gets its own port, 02 direct and 03 for the bridge.
  WaitFor(
      [&] {
        list = Slurp(listCommand);
        directPort = PortOfInterface(list, "02");
        bridgePort = PortOfInterface(list, "03");
        return directPort >= 0 && bridgePort >= 0;
      },
      15000);
  Figures direct, bridge;
  pid_t ptyBridge = -1;
  if (directPort >= 0 && QERNMGR_Init(logs.c_str()) == QERNMGR_SUCCESS) {
    QERNMGR_RegisterCommDataReadCallback(&OnDirectData, directPort);
    if (QERNMGR_Open(directPort) == QERNMGR_SUCCESS) {
      DirectPath path(directPort);
      direct = Measure(path, roundTrips, streamKib * 1024);
      QERNMGR_Close(directPort);
    }
    QERNMGR_UnRegisterCommDataReadCallback(&OnDirectData, directPort);
    // The direct run is closed and released before the bridge starts, so the two never compete for
    // the modem.
    QERNMGR_Release();
    ptyBridge = Spawn({QERN_CLI_PATH, "--log-dir", logs, "pty",
                       std::to_string(bridgePort), "--link", link},
                      dir + "/bridge.log");
    struct stat info;
    // The link's appearance is taken as the sign that the bridge is up; lstat looks at the link
    // itself and not at its target.
    if (WaitFor([&] { return lstat(link.c_str(), &info) == 0; }, 10000)) {
      // Goes out of scope before the bridge is stopped, so its reader ends while the terminal
      // still exists.
      PtyPath path(link);
      if (path.fd >= 0) bridge = Measure(path, roundTrips, streamKib * 1024);
    }
  }
  // Stopped in the reverse order of their start, so each goes before the process it depends on.
  Stop(ptyBridge);
  Stop(daemon);
  Stop(sim);
  // Returns before the clean-up below, so the directory with the logs is kept.
  if (!direct.ok || !bridge.ok) {
    fprintf(stderr, "qern_bench_pty: a run failed (logs in %s)\n", dir.c_str());
    return 1;
  }
  printf("## qernsmgr pty vs the library directly (same modem, same run)\n\n");
  printf(
      "| figure | library directly | through the bridge | bridge / direct |\n");
  printf("|---|---|---|---|\n");
  printf("| AT round trip, median (us) | %.0f | %.0f | %s |\n",
         direct.rtMedianUs, bridge.rtMedianUs,
         Ratio(bridge.rtMedianUs, direct.rtMedianUs).c_str());
  printf("| AT round trip, p90 (us) | %.0f | %.0f | %s |\n", direct.rtP90Us,
         bridge.rtP90Us, Ratio(bridge.rtP90Us, direct.rtP90Us).c_str());
  printf("| data call stream, both ways (MiB/s) | %.2f | %.2f | %s |\n",
         direct.streamMiBs, bridge.streamMiBs,
         Ratio(bridge.streamMiBs, direct.streamMiBs).c_str());
  printf(
      "\n%d round trips; stream of %zu KiB written in 1024-byte writes and "
      "timed until every byte came back from the simulator's loopback.\n",
      roundTrips, streamKib);
  std::string rm = "rm -rf " + dir;
  // The table is already printed, so a failed removal does not fail the run.
  if (system(rm.c_str()) != 0) return 0;
  return 0;
}
