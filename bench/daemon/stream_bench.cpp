// qern_stream_bench: ptys streamed at full speed through qernsmgr-commmgr
// against plain readers of the same ptys, in one run. Cases: 32 clients x
// 1 port, 1 client x 16 ports (three times), 1 x 1. Each case runs the
// plain readers first, then the clients; writers fill the ptys for
// --seconds (2) each time. Every byte is checked (nothing lost, nothing
// out of order). Then the daemon's wake-ups while idle (no client, and a
// client with 16 silent ports open). Exits 1 when a target is missed.
// Run: build/release/bench/daemon/qern_stream_bench [--daemon PATH]
//      [--seconds S] [--daemon-arg ARG]... (added to the daemon's command)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

constexpr int kPorts = 32;
constexpr size_t kPeriod = 251;  // the pattern: byte i of port p is (i+7p)%251
// The size of one write. Starting at phase 250 at most, it stays well inside the pattern table.
constexpr size_t kChunk = 4096;

// The table is one period plus 16384 bytes long, so from any phase between 0 and 250 at least
// 16384 bytes follow in one piece. Writers and checkers can use a single pointer into it and need
// not wrap around.
std::string Pattern() {
  std::string pattern(kPeriod + 16384, '\0');
  for (size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<char>(i % kPeriod);
  return pattern;
}
const std::string kPattern = Pattern();

// A control request: the stamp at bytes 16 to 23 and the last four header bytes stay zero, and
// only 3000 is set at byte 24.
std::string Frame(int32_t port, const std::string& word) {
  std::string message(32, '\0');
  const int32_t fields[4] = {port, kControl, kDataControl,
                             static_cast<int32_t>(word.size())};
  memcpy(&message[0], fields, 16);
  const int32_t ms = 3000;
  memcpy(&message[24], &ms, 4);
  return message + word;
}

// One pty: what was written, what arrived, whether it arrived intact.
struct Stream {
  // Stays open through all passes, so the pty and its tty path outlive each reader.
  int master = -1;
  std::string tty;
  std::string link;
  int32_t number = -1;  // the daemon's port number
  // Set once, when the stream's writer has finished. Until then it is 0, so comparing it with
  // received makes sense only after Write has returned.
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> received{0};
  std::atomic<bool> intact{true};
  // Not atomic: the stream's reader thread alone writes it during a pass, and Summary reads it
  // after that thread was joined.
  double lastMs = 0;

  // Must run before the threads of a pass start, since each pass begins the pattern again at byte
  // 0. The pty, its link and the port number are kept.
  void Reset() {
    written = 0;
    received = 0;
    intact = true;
    lastMs = 0;
  }
  // Checks and counts bytes that arrived (one reader per stream).
  void Arrived(int index, const char* data, size_t length) {
    // Relaxed is enough, because the thread that reads this count is also the only one that
    // advances it.
    const uint64_t at = received.load(std::memory_order_relaxed);
    // The position in the stream alone gives the expected byte: stream 3 at byte 500 expects (500
    // + 21) % 251 = 19. A lost block of 4096 bytes shifts the phase by 80 and is noticed with the
    // next data.
    const size_t phase = (at + 7 * static_cast<uint64_t>(index)) % kPeriod;
    // The length is tested first, so memcmp does not read past the table; a longer piece counts as
    // damaged. Once false, intact stays so until the next Reset.
    if (length > kPattern.size() - phase ||
        memcmp(data, kPattern.data() + phase, length) != 0)
      intact = false;
    // The release pairs with the acquire in AllArrived, which polls this count from another
    // thread.
    received.store(at + length, std::memory_order_release);
    lastMs = NowMs();
  }
};

// Shared by the writer and reader threads; each stream has one of either in a pass, so no lock is
// needed.
Stream g_streams[kPorts];

// Fills the ptys of `used` for `seconds`, at full speed.
void Write(const std::vector<int>& used, double seconds) {
  std::vector<std::thread> writers;
  const double until = NowMs() + seconds * 1000;
  for (int index : used)
    writers.emplace_back([index, until] {
      Stream& stream = g_streams[index];
      uint64_t at = 0;
      while (NowMs() < until) {
        const size_t phase = (at + 7 * static_cast<uint64_t>(index)) % kPeriod;
        ssize_t n = write(stream.master, kPattern.data() + phase, kChunk);
        if (n <= 0) break;
        // write may take less than a chunk; counting what it took keeps the next phase right.
        at += static_cast<uint64_t>(n);
      }
      stream.written = at;
    });
  for (auto& writer : writers) writer.join();
}

bool AllArrived(const std::vector<int>& used) {
  for (int index : used)
    if (g_streams[index].received.load(std::memory_order_acquire) !=
        g_streams[index].written)
      return false;
  return true;
}

struct Figure {
  double mbps = 0;
  bool intact = true;
  uint64_t frameBytes = 0;  // through the daemon: bytes per data frame
};

// The time runs from start to the last arrival on any stream, so emptying the buffers after the
// writers stop counts too. 200,000,000 bytes with the last one 2500 ms after start make 80 MB/s.
Figure Summary(const std::vector<int>& used, double start) {
  Figure figure;
  uint64_t bytes = 0;
  double last = start;
  for (int index : used) {
    const Stream& stream = g_streams[index];
    bytes += stream.written;
    last = std::max(last, stream.lastMs);
    // A stream must match in content and in count: bytes missing at the very end leave the pattern
    // intact and show only in the count.
    if (!stream.intact || stream.received != stream.written)
      figure.intact = false;
  }
  figure.mbps = bytes / ((last - start) / 1000) / 1e6;
  return figure;
}

// Plain readers: one thread per tty, blocking reads, raw mode.
Figure Direct(const std::vector<int>& used, double seconds) {
  std::vector<int> fds;
  for (int index : used) {
    g_streams[index].Reset();
    int fd = open(g_streams[index].tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios mode;
    tcgetattr(fd, &mode);
    // The pattern runs through the control characters as well. Without raw mode the terminal layer
    // would interpret, translate or echo some of them, and the check would fail.
    cfmakeraw(&mode);
    tcsetattr(fd, TCSANOW, &mode);
    // Drops input left from before this pass, which would shift the stream against byte 0 of the
    // pattern.
    tcflush(fd, TCIFLUSH);
    fds.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (size_t i = 0; i < used.size(); ++i)
    readers.emplace_back([&, i] {
      static thread_local char buffer[10240];
      Stream& stream = g_streams[used[i]];
      struct pollfd wait = {fds[i], POLLIN, 0};
      while (!done) {
        // The time limit lets a reader without data look at done again at least every 100 ms; a
        // blocking read alone could keep join waiting.
        if (poll(&wait, 1, 100) <= 0) continue;
        ssize_t got = read(fds[i], buffer, sizeof buffer);
        if (got > 0) stream.Arrived(used[i], buffer, static_cast<size_t>(got));
      }
    });
  const double start = NowMs();
  Write(used, seconds);
  // Allows about 10 s for the backlog. What is still missing then is reported as loss by Summary.
  for (int i = 0; i < 1000 && !AllArrived(used); ++i) usleep(10000);
  done = true;
  // The readers are joined before their descriptors are closed, so none polls a closed one.
  for (auto& reader : readers) reader.join();
  for (int fd : fds) close(fd);
  return Summary(used, start);
}

// Clients of the daemon: `clients` connections, the ports of `used`
// spread over them in turn; each client a thread.
Figure Daemon(const std::string& path, const std::vector<int>& used,
              int clients, double seconds, bool* opened) {
  std::vector<int> fds;
  std::vector<std::vector<int>> ports(static_cast<size_t>(clients));
  for (size_t i = 0; i < used.size(); ++i) {
    g_streams[used[i]].Reset();
    // Dealt out in turn: with 32 clients each gets one of 32 ports, with one client all go to
    // index 0.
    ports[i % static_cast<size_t>(clients)].push_back(used[i]);
  }
  *opened = true;
  for (int c = 0; c < clients; ++c) {
    // All ports are opened before the reader threads and the writers start, so the next message on
    // a connection can be taken as the answer to its OPEN.
    int fd = Connect(path);
    fds.push_back(fd);
    for (int index : ports[static_cast<size_t>(c)]) {
      const std::string open = Frame(g_streams[index].number, "OPEN");
      send(fd, open.data(), open.size(), MSG_NOSIGNAL);
      const std::string answer = Receive(fd, 3000);
      if (answer.size() < 32 || answer.substr(32) != "SUCCEED") {
        printf("OPEN of %s failed: %s\n", g_streams[index].tty.c_str(),
               answer.size() > 32 ? answer.c_str() + 32 : "no answer");
        *opened = false;
      }
    }
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> frames{0};
  std::vector<std::thread> readers;
  for (int c = 0; c < clients; ++c)
    readers.emplace_back([&, c] {
      // Finds the stream for a port number in a frame by its low 8 bits; -1 marks a number this
      // client did not open.
      std::vector<int> byNumber(256, -1);
      for (int index : ports[static_cast<size_t>(c)])
        byNumber[static_cast<size_t>(g_streams[index].number) & 255] = index;
      static thread_local char message[10240 + 64];
      struct pollfd wait = {fds[static_cast<size_t>(c)], POLLIN, 0};
      while (!done) {
        if (poll(&wait, 1, 100) <= 0) continue;
        ssize_t got =
            recv(fds[static_cast<size_t>(c)], message, sizeof message, 0);
        // A message shorter than the header is passed over, as are failed reads and a closed
        // connection; the loop then runs until done is set.
        if (got < 32) continue;
        int32_t port, command;
        memcpy(&port, message, 4);
        memcpy(&command, message + 4, 4);
        const int index = byNumber[static_cast<size_t>(port) & 255];
        if (command != kPortData || index < 0) continue;
        // Only the payload is checked and counted; the 32 header bytes are not part of the stream.
        g_streams[index].Arrived(index, message + 32,
                                 static_cast<size_t>(got) - 32);
        // Shared by all client threads, but read only after they are joined, so no ordering is
        // needed.
        frames.fetch_add(1, std::memory_order_relaxed);
      }
    });
  const double start = NowMs();
  Write(used, seconds);
  for (int i = 0; i < 1000 && !AllArrived(used); ++i) usleep(10000);
  done = true;
  for (auto& reader : readers) reader.join();
  // Closing the connections is what ends the opens. The next pass reads the same ttys directly,
  // and a daemon still holding them would take some of the bytes.
  for (int fd : fds) close(fd);
  usleep(200000);  // the daemon closes the ports
  Figure figure = Summary(used, start);
  uint64_t bytes = 0;
  for (int index : used) bytes += g_streams[index].received;
  // The average payload per data frame, rounded down: 1,000,000 bytes in 300 frames give 3333. It
  // stays 0 when no frame came.
  figure.frameBytes = frames ? bytes / frames : 0;
  return figure;
}

// Voluntary and forced context switches of every thread of `pid`.
long Switches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return -1;
  long total = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    FILE* status =
        fopen((tasks + "/" + entry->d_name + "/status").c_str(), "r");
    // A thread can end between the listing and this open; it is then left out of the sum.
    if (!status) continue;
    char line[256];
    long n;
    while (fgets(line, sizeof line, status))
      if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
          sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
        total += n;
    fclose(status);
  }
  closedir(dir);
  return total;
}

long IdleWakeups(pid_t daemon) {
  // Gives the daemon time to finish what the last connect, close or open set off, so the window
  // starts quiet.
  usleep(300000);
  const long before = Switches(daemon);
  sleep(2);
  // A whole number per second: over the 2 s, 5 switches give 2 and a single one gives 0.
  return (Switches(daemon) - before) / 2;
}

// The daemon's port numbers by tty path, from ENUMERATE.
int Enumerate(int fd) {
  const std::string request = Frame(0, "ENUMERATE");
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string answer = Receive(fd, 3000);
  int found = 0;
  // The entry count is at byte 32 and the entries start here. Each has a name length, the name and
  // an item count; each item has a port number, a text length, the text and four more bytes.
  size_t at = 36;
  for (int32_t entry = 0; entry < Int32At(answer, 32); ++entry) {
    at += 4 + static_cast<size_t>(Int32At(answer, at));
    const int32_t items = Int32At(answer, at);
    at += 4;
    for (int32_t item = 0; item < items; ++item) {
      const int32_t number = Int32At(answer, at);
      const size_t length = static_cast<size_t>(Int32At(answer, at + 4));
      // An item that would run past the end stops the walk, and the caller gets the count so far.
      if (at + 8 + length > answer.size()) return found;
      // Going through c_str() cuts the text at its first zero byte; with one left at the end,
      // neither comparison below would match.
      const std::string text = answer.substr(at + 8, length).c_str();
      at += 12 + length;
      for (Stream& stream : g_streams)
        if (text == stream.link || text == stream.tty) {
          stream.number = number;
          ++found;
        }
    }
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  std::string daemonPath = QERN_COMMMGR_PATH;
  double seconds = 2;
  std::vector<std::string> daemonArgs;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--daemon") == 0) daemonPath = argv[++i];
    if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[++i]);
    if (strcmp(argv[i], "--daemon-arg") == 0) daemonArgs.push_back(argv[++i]);
  }
  signal(SIGPIPE, SIG_IGN);

  char base[] = "/tmp/qern-stream-bench-XXXXXX";
  if (!mkdtemp(base)) return 2;
  const std::string dir = base, run = dir + "/run", watch = dir + "/watch",
                    logPath = dir + "/daemon.log";
  mkdir(watch.c_str(), 0755);
  for (int i = 0; i < kPorts; ++i) {
    int slave = -1;
    char tty[128];
    if (openpty(&g_streams[i].master, &slave, tty, nullptr, nullptr) != 0)
      return 2;
    close(slave);
    g_streams[i].tty = tty;
    g_streams[i].link =
        watch + "/usb-Bench_Modem_" + std::to_string(i + 1) + "-if00-port0";
    symlink(tty, g_streams[i].link.c_str());
  }
  pid_t daemon = fork();
  if (daemon == 0) {
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, STDERR_FILENO);
    std::vector<std::string> args = {daemonPath, "--runtime-dir", run,
                                     "--watch-dir", watch};
    args.insert(args.end(), daemonArgs.begin(), daemonArgs.end());
    std::vector<char*> argvOut;
    // execv wants writable, null-terminated strings, so the list points into args, which must not
    // change any more before the call.
    for (std::string& arg : args) argvOut.push_back(&arg[0]);
    argvOut.push_back(nullptr);
    execv(daemonPath.c_str(), argvOut.data());
    _exit(127);
  }
  const std::string path = run + "/" + kPipeName;
  int control = -1;
  for (int i = 0; i < 500 && control < 0; ++i) {
    usleep(10000);
    control = Connect(path);
  }
  int found = 0;
  for (int i = 0; i < 100 && control >= 0 && found < kPorts; ++i) {
    usleep(50000);
    // A list can be incomplete while the daemon is still finding the ptys. The numbers are cleared
    // before each try, so none is left from an earlier answer.
    for (Stream& stream : g_streams) stream.number = -1;
    found = Enumerate(control);
  }
  if (found < kPorts) {
    fprintf(stderr, "daemon did not start or list the ptys (%d)\n", found);
    kill(daemon, SIGTERM);
    return 2;
  }
  // No connection may remain, because the first idle measurement is meant for a daemon without
  // clients.
  close(control);
  printf("daemon %s (pid %d), %d ptys, %.1f s of writing per pass\n",
         daemonPath.c_str(), daemon, kPorts, seconds);

  // target is the smallest share of the plain readers' rate that the daemon must reach.
  struct Case {
    const char* name;
    int clients;
    int ports;
    double target;
  };
  const Case cases[] = {{"32 clients x 1 port", 32, 32, 0.5},
                        {"1 client x 16 ports (1)", 1, 16, 0.8},
                        {"1 client x 16 ports (2)", 1, 16, 0.8},
                        {"1 client x 16 ports (3)", 1, 16, 0.8},
                        {"1 client x 1 port", 1, 1, 0.8}};
  bool ok = true;
  printf("%-26s %12s %12s %7s %7s %6s  %s\n", "case", "direct MB/s",
         "daemon MB/s", "ratio", "target", "B/frm", "data");
  for (const Case& c : cases) {
    std::vector<int> used;
    for (int i = 0; i < c.ports; ++i) used.push_back(i);
    // Both passes use the same ptys one after the other, so the ratio compares like with like: 80
    // MB/s through the daemon against 100 direct is 0.8, which just meets a target of 0.8.
    const Figure direct = Direct(used, seconds);
    bool opened = false;
    const Figure through = Daemon(path, used, c.clients, seconds, &opened);
    const double ratio = through.mbps / direct.mbps;
    // A port that could not be opened fails the case even if what did arrive was right.
    const bool intact = direct.intact && through.intact && opened;
    printf("%-26s %12.1f %12.1f %7.3f %7.2f %6llu  %s\n", c.name, direct.mbps,
           through.mbps, ratio, c.target,
           static_cast<unsigned long long>(through.frameBytes),
           intact ? "nothing lost, in order" : "LOST OR REORDERED");
    // Shows each row as soon as it is measured, also when the output goes to a pipe or file.
    fflush(stdout);
    ok = ok && intact && ratio >= c.target;
  }
  const long idle = IdleWakeups(daemon);
  int silent = Connect(path);
  for (int i = 0; i < 16; ++i) {
    const std::string open = Frame(g_streams[i].number, "OPEN");
    send(silent, open.data(), open.size(), MSG_NOSIGNAL);
    // Takes the answer to each OPEN, so each request is dealt with before the next and before the
    // idle window.
    Receive(silent, 3000);
  }
  const long idleOpen = IdleWakeups(daemon);
  close(silent);
  printf(
      "daemon wake-ups/s while idle: %ld without clients, %ld with 16 "
      "silent ports open\n",
      idle, idleOpen);
  // Both rates must be exactly 0 after the division in IdleWakeups.
  ok = ok && idle == 0 && idleOpen == 0;
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
  // The links go in either case; the log and its directory are kept when a target was missed.
  for (Stream& stream : g_streams) unlink(stream.link.c_str());
  rmdir(watch.c_str());
  if (ok) {
    unlink(logPath.c_str());
    rmdir(dir.c_str());
  } else {
    printf("log kept: %s\n", logPath.c_str());
  }
  return ok ? 0 : 1;
}
