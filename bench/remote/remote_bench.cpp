// Figures of remote ports (ser2net on loopback exporting the modem
// simulator): the AT round trip through RemotePort (two hand-overs between
// the owner thread and the gensio thread) next to a plain RFC 2217 client
// of the same ser2net port, a full-speed stream from a pty through both,
// and how often the process wakes while 32 configured remote ports idle.
//   remote_bench [--round-trips N] [--stream-kib K] [--idle-seconds S]
#include <dirent.h>
#include <fcntl.h>
#include <gensio/gensio.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QERNSMgr.hpp"
#include "daemon_testkit.h"
#include "hand_off.h"
#include "remote_port.h"
#include "ser2net_harness.h"
#include "test_util.h"

namespace {

using commmgr::GensioThread;
using commmgr::HandOff;
using commmgr::RemotePort;
using remotetest::Export;
using remotetest::FreeTcpPort;
using remotetest::ModemSim;
using remotetest::Ser2net;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string Telnet(int port) {
  return "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(port);
}

// RemotePort driven from this thread as the daemon's loop drives it.
struct Owned {
  // The port is built with a pointer to gensio and a function that posts to events. Both are
  // declared before it, so they also outlive it when the struct is destroyed without Stop.
  GensioThread gensio;
  HandOff events;
  std::unique_ptr<RemotePort> port;
  std::string data;
  bool up = false, opened = false;

  // Returns true only once the port has reported a successful open. Work reaches this thread
  // through events, so nothing is reported until Pump runs.
  bool Start(const std::string& gensioText) {
    std::string error;
    if (!gensio.Start(&error)) return false;
    commmgr::RemotePortSettings settings;
    settings.gensio = gensioText;
    settings.hostPort = commmgr::HostPortOf(gensioText);
    RemotePort::Callbacks callbacks;
    callbacks.presence = [this](bool isUp, const std::string&) { up = isUp; };
    // An empty text means the open succeeded. A failure leaves the flag false, so Start keeps
    // pumping until its 5 seconds are over and then returns false.
    callbacks.opened = [this](const std::string& f) { opened = f.empty(); };
    callbacks.data = [this](const char* d, size_t n) { data.append(d, n); };
    // The second argument is the way back to the owner: work is only queued in events, and
    // RunPending runs it later on the thread that pumps. That is why data, up and opened need no
    // lock.
    port = std::make_unique<RemotePort>(
        &gensio, [this](std::function<void()> w) { events.Post(std::move(w)); },
        settings, callbacks);
    port->Start();
    port->Open(commmgr::RemoteLineSettings{});
    return Pump([this] { return opened; }, 5000);
  }
  // Stands in for the daemon's loop: waits on the hand-off descriptor and runs what was posted
  // until done() holds. The condition is tested before the deadline, so one that already holds
  // returns true without a poll. Each poll lasts at most 100 ms, so a timeout can be noticed about
  // that much late.
  bool Pump(const std::function<bool()>& done, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (Clock::now() > until) return false;
      pollfd watch{events.fd(), POLLIN, 0};
      if (poll(&watch, 1, 100) > 0) events.RunPending();
    }
    return true;
  }
  // The port goes first because it holds a pointer to the gensio thread object; stopping the
  // thread first would leave the port on a stopped thread.
  void Stop() {
    port.reset();
    gensio.Stop();
  }
};

// A plain client: gensio in synchronous mode on this thread.
struct Plain {
  gensio_os_funcs* os = nullptr;
  gensio* io = nullptr;
  // No event callback is passed, since reads are made by blocking calls. Synchronous mode has to
  // be set before the _s calls are used, and the && keeps the open from running when that fails.
  bool Start(const std::string& gensioText) {
    if (gensio_default_os_hnd(0, &os) != 0) return false;
    if (str_to_gensio(gensioText.c_str(), os, nullptr, nullptr, &io) != 0)
      return false;
    return gensio_set_sync(io) == 0 && gensio_open_s(io) == 0;
  }
  // A short write counts as failure too: true means that all the bytes were accepted.
  bool Write(const std::string& bytes) {
    gensiods count = 0;
    return gensio_write_s(io, &count, bytes.data(), bytes.size(), nullptr) ==
               0 &&
           count == bytes.size();
  }
  // Reads until `marker` was seen or `count` bytes came.
  bool ReadUntil(const std::string& marker, size_t count, std::string* got) {
    char buffer[4096];
    while ((marker.empty() || got->find(marker) == std::string::npos) &&
           (count == 0 || got->size() < count)) {
      gensiods n = 0;
      // Set anew on each pass, so the 5 seconds bound a single read and not the whole call.
      gensio_time wait = {5, 0};
      if (gensio_read_s(io, &n, buffer, sizeof buffer, &wait) != 0)
        return false;
      got->append(buffer, n);
    }
    return true;
  }
  // Undoes Start in reverse and copes with a Start that stopped halfway: io was allocated with os,
  // so os is freed last.
  void Stop() {
    if (io) {
      gensio_close_s(io);
      gensio_free(io);
    }
    if (os) gensio_os_funcs_free(os);
  }
};

// Takes a copy so that sorting leaves the caller's order alone. With an even count it picks the
// upper of the two middle values: 500 samples give index 250, the 251st smallest.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Adds up the switches of the threads alive at this moment, since /proc keeps them per thread.
// Only the difference between two calls is of use. Returns -1 when the task directory cannot be
// opened.
long ContextSwitches() {
  long total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name +
                         "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.c_str() + line.find(':') + 1);
  }
  closedir(tasks);
  return total;
}

// A name given as the last argument has no value after it and is ignored, so the fallback holds.
// Text that is not a number becomes 0 through atoi.
int Arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, writing to a connection the other side has closed would kill the process instead
  // of returning an error.
  signal(SIGPIPE, SIG_IGN);
  const int roundTrips = Arg(argc, argv, "--round-trips", 500);
  const int streamKib = Arg(argc, argv, "--stream-kib", 4096);
  const int idleSeconds = Arg(argc, argv, "--idle-seconds", 3);
  qern_test::TempDir dir("rbench");

  // 1. AT round trips, alternating between the two clients of one port.
  ModemSim sim(dir.Path(), 1);
  const int tcp = FreeTcpPort();
  Ser2net ser2net(dir.Path(), {Export{tcp, sim.Tty(0, 2), ""}});
  if (!sim.started() || !ser2net.Start()) {
    fprintf(stderr,
            "remote_bench: cannot start the modem simulator or ser2net\n");
    return 1;
  }
  std::vector<double> viaPort, viaPlain;
  // Two rounds of half the trips each spread slow changes in machine load over both clients. With
  // 500 trips, each client gets 2 x 250 samples. Each client is stopped before the next one
  // connects, so they never share the port.
  for (int round = 0; round < 2; ++round) {
    {
      Owned owned;
      if (!owned.Start(Telnet(tcp))) return 1;
      for (int i = 0; i < roundTrips / 2; ++i) {
        // Cleared before the clock starts, or the previous trip's OK would end this one at once.
        owned.data.clear();
        const auto start = Clock::now();
        owned.port->Write("AT\r");
        owned.Pump(
            [&] { return owned.data.find("OK\r\n") != std::string::npos; },
            5000);
        viaPort.push_back(Seconds(start) * 1e6);
      }
      owned.Stop();
    }
    {
      Plain plain;
      if (!plain.Start(Telnet(tcp))) return 1;
      for (int i = 0; i < roundTrips / 2; ++i) {
        std::string got;
        const auto start = Clock::now();
        plain.Write("AT\r");
        plain.ReadUntil("OK\r\n", 0, &got);
        viaPlain.push_back(Seconds(start) * 1e6);
      }
      plain.Stop();
    }
  }
  const double port = Median(viaPort), direct = Median(viaPlain);
  printf(
      "AT round trip (median of %zu): RemotePort %.0f us, plain RFC 2217 "
      "client %.0f us, ratio %.2f\n",
      viaPort.size(), port, direct, port / direct);

  // 1b. The same through the whole path an application takes: the library,
  // the daemon's socket, the daemon, ser2net; the plain client alternates.
  {
    const std::string runtime = dir.Path() + "/rt", none = dir.Path() + "/none";
    mkdir(runtime.c_str(), 0700);
    mkdir(none.c_str(), 0700);
    const std::string config = dir.Path() + "/commmgr.conf";
    {
      // The inner block closes the file, and so flushes it, before the daemon is started with it.
      std::ofstream file(config);
      file << "[[remote]]\nname = \"bench\"\nports = "
              "[\"telnet(rfc2217),tcp,127.0.0.1,"
           << tcp << "\"]\n";
    }
    chmod(config.c_str(), 0600);
    daemontest::Daemon daemon(
        runtime, {"--config", config, "--watch-dir", none, "--socket-group", "",
                  "--settle-ms", "20"});
    if (!daemon.started()) return 1;
    qern_test::SetRuntimeDir(runtime);
    std::vector<double> viaDaemon, viaPlainToo;
    {
      qernsmgr::Session session(dir.Path());
      int32_t number = -1;
      const auto until = Clock::now() + std::chrono::seconds(10);
      // The daemon reaches the remote port in its own time, so the list is asked for every 20 ms,
      // for up to 10 seconds, until the entry named in the configuration appears.
      while (number < 0 && Clock::now() < until) {
        for (const qernsmgr::PortInfo& info : session.Ports())
          if (info.device == "bench") number = info.port;
        if (number < 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Open returns a status that is true on failure.
      if (number < 0 || session.Open(number)) return 1;
      for (int i = 0; i < roundTrips; ++i) {
        const auto start = Clock::now();
        if (!session.Command(number, "AT").Ok()) return 1;
        viaDaemon.push_back(Seconds(start) * 1e6);
      }
      session.Close(number);
    }
    // Stopped before the plain client connects, so that client has the ser2net port to itself.
    daemon.Stop();
    Plain plain;
    if (!plain.Start(Telnet(tcp))) return 1;
    for (int i = 0; i < roundTrips; ++i) {
      std::string got;
      const auto start = Clock::now();
      plain.Write("AT\r");
      plain.ReadUntil("OK\r\n", 0, &got);
      viaPlainToo.push_back(Seconds(start) * 1e6);
    }
    plain.Stop();
    const double whole = Median(viaDaemon), alone = Median(viaPlainToo);
    printf(
        "AT round trip (median of %zu): library + daemon + ser2net %.0f us, "
        "plain RFC 2217 client %.0f us, ratio %.2f\n",
        viaDaemon.size(), whole, alone, whole / alone);
  }

  // 2. A full-speed stream from a pty through ser2net.
  int master = -1, slave = -1;
  // The feeder writes to the master while ser2net opens the slave by name. Holding the slave open
  // here as well keeps the pair alive while ser2net has no client between the two runs.
  openpty(&master, &slave, nullptr, nullptr, nullptr);
  const int streamTcp = FreeTcpPort();
  Ser2net streamer(dir.Path(), {Export{streamTcp, ttyname(slave), ""}});
  if (!streamer.Start()) return 1;
  const size_t bytes = static_cast<size_t>(streamKib) * 1024;
  const std::string block(4096, 'x');
  // Runs on its own thread because a pty buffers little: write blocks until the client under test
  // drains the other end. The default 4096 KiB are 4194304 bytes, or 1024 blocks of 4096.
  auto feed = [&] {
    for (size_t sent = 0; sent < bytes; sent += block.size())
      if (write(master, block.data(), block.size()) < 0) return;
  };
  double portRate = 0, plainRate = 0;
  {
    Owned owned;
    if (!owned.Start(Telnet(streamTcp))) return 1;
    const auto start = Clock::now();
    std::thread feeder(feed);
    owned.Pump([&] { return owned.data.size() >= bytes; }, 60000);
    // Uses the bytes that really arrived, so a run cut off by the timeout still gives a rate for
    // what it got. MB here means 1e6 bytes.
    portRate = owned.data.size() / Seconds(start) / 1e6;
    feeder.join();
    owned.Stop();
  }
  {
    Plain plain;
    if (!plain.Start(Telnet(streamTcp))) return 1;
    std::string got;
    // Keeps regrowing the string out of the timed part.
    got.reserve(bytes);
    const auto start = Clock::now();
    std::thread feeder(feed);
    plain.ReadUntil("", bytes, &got);
    plainRate = got.size() / Seconds(start) / 1e6;
    feeder.join();
    plain.Stop();
  }
  close(master);
  close(slave);
  printf(
      "stream of %d KiB pty -> ser2net -> client: RemotePort %.1f MB/s, "
      "plain client %.1f MB/s, ratio %.2f\n",
      streamKib, portRate, plainRate, portRate / plainRate);

  // 3. Wake-ups of this process while 32 remote ports are connected and idle.
  qern_test::TempDir manyDir("rbench8");
  ModemSim many(manyDir.Path(), 8);
  if (!many.started()) return 1;
  std::vector<std::unique_ptr<Ser2net>> hosts;
  std::vector<std::string> gensios;
  // Eight devices with four ttys each make the 32 ports. Each device gets its own ser2net, and
  // each tty its own TCP port.
  for (int device = 0; device < 8; ++device) {
    std::vector<Export> exports;
    for (int i = 0; i < 4; ++i) {
      const int p = FreeTcpPort();
      exports.push_back({p, many.Tty(device, i), ""});
      gensios.push_back(Telnet(p));
    }
    hosts.push_back(std::make_unique<Ser2net>(dir.Path(), exports));
    if (!hosts.back()->Start()) return 1;
  }
  {
    GensioThread gensio;
    HandOff events;
    std::string error;
    if (!gensio.Start(&error)) return 1;
    std::vector<std::unique_ptr<RemotePort>> ports;
    int up = 0;
    for (const std::string& g : gensios) {
      commmgr::RemotePortSettings settings;
      settings.gensio = g;
      settings.hostPort = commmgr::HostPortOf(g);
      RemotePort::Callbacks callbacks;
      // Runs inside RunPending on this thread, so a plain int is enough.
      callbacks.presence = [&up](bool isUp, const std::string&) { up += isUp; };
      ports.push_back(std::make_unique<RemotePort>(
          &gensio,
          [&events](std::function<void()> w) { events.Post(std::move(w)); },
          settings, callbacks));
      ports.back()->Start();
    }
    const auto until = Clock::now() + std::chrono::seconds(5);
    // Ends early once 32 have reported; otherwise it goes on after 5 seconds with fewer, and the
    // printed line shows how many.
    while (up < 32 && Clock::now() < until) {
      pollfd watch{events.fd(), POLLIN, 0};
      if (poll(&watch, 1, 100) > 0) events.RunPending();
    }
    // Lets the work that follows connecting die down, so it is not counted as idle wake-ups.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = ContextSwitches();
    // The owner waits as the loop does; only events would wake it.
    pollfd watch{events.fd(), POLLIN, 0};
    poll(&watch, 1, idleSeconds * 1000);
    // Covers all threads of the process, the gensio thread included. This thread going to sleep in
    // poll is itself a voluntary switch, so even a quiet run does not show zero.
    const long woke = ContextSwitches() - before;
    printf(
        "idle: %d of 32 remote ports up, %ld wake-ups of the process in "
        "%d s (%.1f/s)\n",
        up, woke, idleSeconds, static_cast<double>(woke) / idleSeconds);
    // Same order as in Owned::Stop: the ports go before the thread they were given.
    ports.clear();
    gensio.Stop();
  }
  return 0;
}
