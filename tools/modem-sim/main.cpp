// qernsmgr-modem-sim: simulated modems on pseudo-terminals for developing
// and testing without hardware. See SimUsage() for the command line.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim_device.h"
#include "sim_log.h"
#include "sim_options.h"

namespace modemsim {

void SimLog(const char* format, ...) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%H:%M:%S", &local);
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to fit the buffer, with the terminator kept.
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  fprintf(stderr, "qernsmgr-modem-sim %s.%03ld %s\n", stamp,
          now.tv_nsec / 1000000, text);
  fflush(stderr);
}

namespace {

// How often interfaces nobody has open are looked at again.
constexpr int kIdleCheckMs = 50;
// Past this much unsent output an interface is not read until the host
// has taken some: a data call's loopback never drops bytes.
constexpr size_t kMaxPendingOutput = 64 * 1024;
// The country and network code of the simulated SIMs (a test network).
constexpr char kHomeNetwork[] = "00101";

// Monotonic, so setting the system clock cannot stretch or cut the guard times and intervals
// measured with it. 12 s and 345678901 ns give 12345.
int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string SerialOf(int number) {
  char text[16];
  snprintf(text, sizeof(text), "SIM%04d", number);
  return text;
}

// Eight fixed digits and seven from the number make the 15 an IMEI has: 7 gives 861234000000007. A
// number above 9999999 would make it longer.
std::string ImeiOf(int number) {
  char text[24];
  snprintf(text, sizeof(text), "86123400%07d", number);
  return text;
}

// Runs the devices from one thread: Start sets up signals, directory, FIFO and devices, then Run
// loops over poll until m_bQuit is set. The destructor undoes whatever part of Start was reached.
class Simulator {
 public:
  explicit Simulator(const SimOptions& options) : m_options(options) {}
  ~Simulator();

  bool Start();
  void Run();

 private:
  bool PrepareLinkDir();
  bool OpenControlFifo();
  bool OpenSignals();
  void HandleSignal();
  void HandleControl();
  void RunCommand(const std::string& line);
  void ForDevices(const std::string& serial, bool plug);
  void PollInterfaces(int timeoutMs);
  void CheckIdleInterfaces();
  void ServeInterface(SimDevice& device, SimInterface& iface);
  void SendUnsolicited();
  void Write(SimInterface& iface, const std::string& bytes);
  int NextTimeout() const;

  SimOptions m_options;
  std::vector<std::unique_ptr<SimDevice>> m_devices;
  int m_signalFd = -1;
  int m_controlFd = -1;
  // Set only when this process made the FIFO, so one that was there before is left in place at
  // exit.
  bool m_bCreatedFifo = false;
  bool m_bQuit = false;
  std::string m_control;  // partial control line
  // Zero means that no unsolicited codes are sent.
  int64_t m_nextUnsolicited = 0;
};

Simulator::~Simulator() {
  m_devices.clear();  // pulls every device out: links and ptys go
  if (m_controlFd >= 0) close(m_controlFd);
  if (m_bCreatedFifo) unlink(m_options.controlFifo.c_str());
  if (m_signalFd >= 0) close(m_signalFd);
}

bool Simulator::PrepareLinkDir() {
  // Creates the last path component only, so the parent must exist. EEXIST may also mean a plain
  // file, which the stat below turns down.
  if (mkdir(m_options.linkDir.c_str(), 0755) != 0 && errno != EEXIST) {
    SimLog("cannot create %s: %s", m_options.linkDir.c_str(), strerror(errno));
    return false;
  }
  struct stat info;
  if (stat(m_options.linkDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    SimLog("%s is not a directory", m_options.linkDir.c_str());
    return false;
  }
  return true;
}

bool Simulator::OpenControlFifo() {
  // Without a path m_controlFd stays -1, and the poll loop leaves the control channel out.
  if (m_options.controlFifo.empty()) return true;
  const char* path = m_options.controlFifo.c_str();
  if (mkfifo(path, 0600) == 0) {
    m_bCreatedFifo = true;
  } else if (errno != EEXIST) {
    SimLog("cannot create FIFO %s: %s", path, strerror(errno));
    return false;
  }
  struct stat info;
  // lstat does not follow a symbolic link, so a link to a FIFO is refused as well.
  if (lstat(path, &info) != 0 || !S_ISFIFO(info.st_mode)) {
    SimLog("%s exists and is not a FIFO", path);
    return false;
  }
  // Read and write: the FIFO never reports end of file between writers.
  m_controlFd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (m_controlFd < 0) {
    SimLog("cannot open FIFO %s: %s", path, strerror(errno));
    return false;
  }
  return true;
}

bool Simulator::OpenSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
    sigaddset(&set, sig);
  // The signals must be blocked, or their default action would end the process before signalfd
  // could deliver them.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  // A write to a closed pipe then fails with an error code instead of killing the simulator.
  signal(SIGPIPE, SIG_IGN);
  m_signalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  return m_signalFd >= 0;
}

bool Simulator::Start() {
  // First, so that a SIGTERM during the rest of the setup waits for Run and the devices are still
  // pulled out in order.
  if (!OpenSignals()) {
    SimLog("cannot set up signals: %s", strerror(errno));
    return false;
  }
  if (!PrepareLinkDir() || !OpenControlFifo()) return false;
  for (int i = 0; i < m_options.devices; ++i) {
    int number = m_options.serialBase + i;
    ModemIdentity identity;
    identity.imei = ImeiOf(number);
    // The network code replaces the first five digits of the IMEI, keeping 15 in all: device 7
    // gets 001014000000007.
    identity.imsi = std::string(kHomeNetwork) + identity.imei.substr(5);
    identity.pin = m_options.pin;
    identity.simLocked = m_options.simLocked;
    m_devices.push_back(std::make_unique<SimDevice>(
        SerialOf(number), m_options.linkDir, identity));
    // One failure ends the start; the destructor pulls out the devices plugged in so far.
    if (!m_devices.back()->PlugIn()) return false;
  }
  if (m_options.unsolicitedSeconds > 0)
    m_nextUnsolicited = NowMs() + m_options.unsolicitedSeconds * 1000;
  SimLog("ready: %d device(s) in %s", m_options.devices,
         m_options.linkDir.c_str());
  return true;
}

void Simulator::HandleSignal() {
  struct signalfd_siginfo info;
  // Reads until the non-blocking descriptor is empty, since several signals may be waiting.
  while (read(m_signalFd, &info, sizeof(info)) == sizeof(info)) {
    switch (info.ssi_signo) {
      case SIGUSR1:
        ForDevices("", false);
        break;
      case SIGUSR2:
        ForDevices("", true);
        break;
      default:
        SimLog("signal %u: ending", info.ssi_signo);
        // SIGINT, SIGTERM and SIGHUP end here. Only the flag is set, so the current pass of Run
        // still finishes.
        m_bQuit = true;
    }
  }
}

void Simulator::ForDevices(const std::string& serial, bool plug) {
  bool found = false;
  for (auto& device : m_devices) {
    // An empty serial matches every device; the two user signals and a control command without a
    // serial rely on that.
    if (!serial.empty() && device->serial() != serial) continue;
    found = true;
    if (plug)
      device->PlugIn();
    else
      device->PullOut();
  }
  if (!found) SimLog("no device %s", serial.c_str());
}

void Simulator::HandleControl() {
  char buffer[256];
  ssize_t n;
  while ((n = read(m_controlFd, buffer, sizeof(buffer))) > 0) {
    // A line may arrive in pieces, so the unfinished end stays in m_control until its line feed
    // comes.
    m_control.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = m_control.find('\n')) != std::string::npos) {
      std::string line = m_control.substr(0, end);
      m_control.erase(0, end + 1);
      RunCommand(line);
    }
    if (m_control.size() > 1024) m_control.clear();  // not a command
  }
}

void Simulator::RunCommand(const std::string& line) {
  std::istringstream words(line);
  std::string verb, serial;
  // Words after the second are ignored, and a missing serial stays empty: "pullout" alone pulls
  // out all devices.
  words >> verb >> serial;
  if (verb.empty()) return;
  SimLog("control: %s", line.c_str());
  if (verb == "pullout") {
    ForDevices(serial, false);
  } else if (verb == "insert") {
    ForDevices(serial, true);
  } else if (verb == "quit") {
    m_bQuit = true;
  } else if (verb == "status") {
    for (auto& device : m_devices)
      SimLog("%s %s", device->serial().c_str(),
             device->plugged() ? "plugged in" : "pulled out");
  } else {
    SimLog("unknown control command (pullout, insert, status, quit)");
  }
}

// Output is queued and written as the host takes it; a full tty is not an
// error, only a slow reader.
void Simulator::Write(SimInterface& iface, const std::string& bytes) {
  // A device that is pulled out has no descriptor, and the bytes are dropped, not kept for its
  // return.
  if (iface.masterFd < 0) return;
  // Queued behind what is still waiting, so the output keeps its order even when the host reads
  // slowly.
  iface.pendingOutput += bytes;
  while (!iface.pendingOutput.empty()) {
    ssize_t n = write(iface.masterFd, iface.pendingOutput.data(),
                      iface.pendingOutput.size());
    if (n > 0) {
      iface.pendingOutput.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN)
      SimLog("if%02d: answer not written: %s", iface.number, strerror(errno));
    // On EAGAIN the rest stays queued; PollInterfaces then asks for POLLOUT and calls again with
    // nothing new to add.
    return;
  }
}

void Simulator::ServeInterface(SimDevice& device, SimInterface& iface) {
  char buffer[1024];
  for (;;) {
    // Checked before each read, because every answer adds to the queue. The input left unread
    // waits in the tty, which slows the host down.
    if (iface.pendingOutput.size() >= kMaxPendingOutput) return;
    ssize_t n = read(iface.masterFd, buffer, sizeof(buffer));
    if (n > 0) {
      // On an interface without AT commands the bytes are read and discarded.
      if (iface.at) Write(iface, iface.modem->Feed(buffer, size_t(n), NowMs()));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // EIO: the last program that had the slave open closed it.
    iface.hostOpen = false;
    // The next program to open the port must not receive answers meant for the last one, nor land
    // in its call.
    iface.pendingOutput.clear();
    if (iface.modem) iface.modem->HangUp();
    SimLog("%s if%02d closed by the host", device.serial().c_str(),
           iface.number);
    return;
  }
}

void Simulator::CheckIdleInterfaces() {
  for (auto& device : m_devices) {
    for (SimInterface& iface : device->interfaces()) {
      // Closed interfaces are looked at here and left out of the main poll: POLLHUP is reported
      // even when not asked for, so they would wake it at once and keep the loop spinning.
      if (iface.hostOpen || iface.masterFd < 0) continue;
      struct pollfd probe = {iface.masterFd, POLLIN, 0};
      // While no program has the slave open the master reports a hangup.
      if (poll(&probe, 1, 0) >= 0 && !(probe.revents & POLLHUP)) {
        iface.hostOpen = true;
        SimLog("%s if%02d opened by the host", device->serial().c_str(),
               iface.number);
      }
    }
  }
}

int Simulator::NextTimeout() const {
  int timeout = kIdleCheckMs;
  if (m_nextUnsolicited > 0) {
    int64_t left = m_nextUnsolicited - NowMs();
    // With 20 ms left the wait is 20, with 3000 it stays 50, and an overdue time gives 0. A
    // negative value would make poll wait without limit.
    if (left < timeout) timeout = left < 0 ? 0 : static_cast<int>(left);
  }
  return timeout;
}

void Simulator::SendUnsolicited() {
  if (m_nextUnsolicited == 0 || NowMs() < m_nextUnsolicited) return;
  // Counted from now and not from the missed time, so a delayed loop sends one code and not a
  // burst.
  m_nextUnsolicited = NowMs() + m_options.unsolicitedSeconds * 1000;
  for (auto& device : m_devices)
    for (SimInterface& iface : device->interfaces())
      if (iface.at && iface.hostOpen) Write(iface, iface.modem->Unsolicited());
}

void Simulator::PollInterfaces(int timeoutMs) {
  std::vector<struct pollfd> fds;
  std::vector<std::pair<SimDevice*, SimInterface*>> owners;
  fds.push_back({m_signalFd, POLLIN, 0});
  if (m_controlFd >= 0) fds.push_back({m_controlFd, POLLIN, 0});
  // The interfaces start after the signal and the optional control descriptor, so the owner of
  // fds[i] is owners[i - fixed]. Both lists must grow together.
  const size_t fixed = fds.size();
  for (auto& device : m_devices) {
    for (SimInterface& iface : device->interfaces()) {
      if (!iface.hostOpen || iface.masterFd < 0) continue;
      short events =
          iface.pendingOutput.size() < kMaxPendingOutput ? POLLIN : 0;
      if (!iface.pendingOutput.empty()) events |= POLLOUT;
      fds.push_back({iface.masterFd, events, 0});
      owners.emplace_back(device.get(), &iface);
    }
  }
  // Also returns when the wait was interrupted; the next pass simply polls again.
  if (poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
  // Serve the interfaces before a signal or command re-plugs them.
  for (size_t i = fixed; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    SimInterface& iface = *owners[i - fixed].second;
    // Writing first makes room in the queue, which may let ServeInterface read again in the same
    // pass.
    if (fds[i].revents & POLLOUT) Write(iface, "");
    ServeInterface(*owners[i - fixed].first, iface);
  }
  if (fds[0].revents) HandleSignal();
  // The first test guards the index: without a control FIFO, fds[1] is an interface or does not
  // exist.
  if (m_controlFd >= 0 && fds[1].revents) HandleControl();
}

void Simulator::Run() {
  while (!m_bQuit) {
    // Before the poll, so that a port the host has just opened is served in the same pass.
    CheckIdleInterfaces();
    PollInterfaces(NextTimeout());
    SendUnsolicited();
  }
}

}  // namespace
}  // namespace modemsim

int main(int argc, char** argv) {
  using namespace modemsim;
  SimOptions options;
  std::string error;
  // A bad command line exits with 2, a failed start with 1. Version and help return before a
  // Simulator exists, so they touch no files or devices.
  if (!ParseSimOptions(argc, argv, &options, &error)) {
    fprintf(stderr, "qernsmgr-modem-sim: %s\nsee qernsmgr-modem-sim --help\n",
            error.c_str());
    return 2;
  }
  if (options.version) {
    printf("qernsmgr-modem-sim %s\n", QERN_VERSION);
    return 0;
  }
  if (options.help) {
    fputs(SimUsage(), stdout);
    return 0;
  }
  // A local object, so its destructor removes links and the FIFO on both returns below.
  Simulator simulator(options);
  if (!simulator.Start()) return 1;
  simulator.Run();
  return 0;
}
