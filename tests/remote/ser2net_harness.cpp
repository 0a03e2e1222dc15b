/*
 * Provides what the remote port tests connect to: child processes, loopback ports, ptys and
 * certificates. ModemSim starts the simulator and turns its links into tty paths; such a path and
 * a port from FreeTcpPort form an Export, from which Ser2net writes its configuration before it is
 * started. PtyBank can take the simulator's place, with one thread feeding and draining many ptys.
 * The ttys must therefore exist before the Ser2net that exports them. Children are tracked by pid
 * and ended and reaped in the destructors.
 */
#include "ser2net_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace remotetest {
namespace {

using Clock = std::chrono::steady_clock;

// Returns the child's pid, or -1 if fork fails. A program that cannot be run shows only as exit
// code 127, so callers notice it when their wait for readiness times out. The log is appended to,
// which keeps the output from before a restart.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // _exit skips the exit handlers and stdio buffers copied from the test process.
  _exit(127);
}

// Waiting for the child means its sockets are closed on return and no zombie is left. Setting the
// pid to -1 makes a second call harmless; the guard matters because kill treats 0 and -1 as groups
// of processes.
void EndChild(pid_t* pid, int signal) {
  if (*pid <= 0) return;
  kill(*pid, signal);
  int status;
  waitpid(*pid, &status, 0);
  *pid = -1;
}

// Reads the kernel's table instead of connecting, so the check uses up no connection. Addresses
// there end in the port as four hex digits: 3001 is sought as ":0BB9 ", the space tying the match
// to the end of the field.
bool Listening(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[32];
  snprintf(wanted, sizeof wanted, ":%04X ", port);
  while (std::getline(table, line)) {
    // "sl local_address rem_address st": LISTEN is 0A.
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if ((local + " ").find(wanted) != std::string::npos && state == "0A")
      return true;
  }
  return false;
}

// The condition is tested before the deadline, so it runs at least once, and then about every 5
// ms.
template <typename Predicate>
bool WaitFor(Predicate done, int timeoutMs) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Devices count from 0 but the names from 1: device 0, number 2 gives a name ending in
// "SIM0001-if02-port0".
std::string LinkPath(const std::string& linkDir, int device, int number) {
  char name[96];
  snprintf(name, sizeof name, "/usb-Qern_Sim_Modem_SIM%04d-if%02d-port0",
           device + 1, number);
  return linkDir + name;
}

bool Run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// Claims `port` for this process among the tests running at once: a name
// in the abstract socket namespace, held until the process ends.
bool ClaimPort(int port) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "qernsmgr-test-tcp-" + std::to_string(port);
  // The first byte of sun_path stays zero, which marks an abstract name. The length must be exact,
  // since trailing zeros would count as part of the name.
  memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0)
    return true;  // the descriptor stays open: the claim lasts
  close(fd);
  return false;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The socket is
// closed again so that the caller can listen there; the claim keeps other tests off. Gives -1
// after 100 failed attempts.
int FreeTcpPort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
    close(fd);
    // Another test may have been handed the same port a moment ago.
    if (port > 0 && ClaimPort(port)) return port;
  }
  return -1;
}

// Nothing calls accept, yet the kernel completes connections for a listening socket, so clients
// connect and then hear nothing. The caller closes the returned descriptor; -1 means failure.
int SilentListener(int* port) {
  *port = FreeTcpPort();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(*port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

ModemSim::ModemSim(const std::string& dir, int devices)
    : m_linkDir(dir + "/links") {
  m_pid = Spawn({QERN_MODEM_SIM_PATH, "--link-dir", m_linkDir, "--devices",
                 std::to_string(devices)},
                dir + "/modem-sim.log");
  // The last link of the last device is taken as the sign that all exist. On a time-out m_ttys
  // stays empty.
  const bool ready = WaitFor(
      [&] {
        struct stat info;
        return stat(LinkPath(m_linkDir, devices - 1, 3).c_str(), &info) == 0;
      },
      5000);
  if (!ready) return;
  for (int device = 0; device < devices; ++device)
    for (int number = 0; number < 4; ++number) {
      char target[256];
      const ssize_t length =
          readlink(LinkPath(m_linkDir, device, number).c_str(), target,
                   sizeof target - 1);
      // readlink adds no terminator, so the length it returns bounds the string.
      m_ttys.push_back(length > 0 ? std::string(target, length) : "");
    }
}

ModemSim::~ModemSim() { EndChild(&m_pid, SIGTERM); }

std::string ModemSim::Tty(int device, int number) const {
  // Matches the constructor's order, four ttys per device: device 1, number 2 is index 6.
  const size_t index = static_cast<size_t>(device * 4 + number);
  return index < m_ttys.size() ? m_ttys[index] : "";
}

// The files are named after the first export's port, so the list must not be empty, and several
// instances can share a directory.
Ser2net::Ser2net(const std::string& dir, std::vector<Export> exports)
    : m_config(dir + "/ser2net-" + std::to_string(exports.front().port) +
               ".yaml"),
      m_log(dir + "/ser2net-" + std::to_string(exports.front().port) + ".log"),
      m_exports(std::move(exports)) {
  std::ofstream config(m_config);
  config << "%YAML 1.1\n---\n";
  for (const Export& out : m_exports) {
    config << "connection: &p" << out.port << "\n"
           << "  accepter: telnet(rfc2217),"
           << (out.tls.empty() ? "" : out.tls + ",") << "tcp,127.0.0.1,"
           << out.port << "\n"
           << "  connector: serialdev," << out.tty << ",9600n81,local\n"
           << "  options:\n    kickolduser: false\n";
  }
}

Ser2net::~Ser2net() { Kill(); }

bool Ser2net::Start() {
  // Does nothing while a child is held; after Kill the same configuration and ports are used
  // again.
  if (m_pid > 0) return true;
  m_pid = Spawn({QERN_SER2NET_PATH, "-n", "-c", m_config}, m_log);
  return WaitFor(
      [this] {
        for (const Export& out : m_exports)
          if (!Listening(out.port)) return false;
        return true;
      },
      5000);
}

// SIGKILL leaves ser2net no chance to shut down in order, as when a host is lost.
void Ser2net::Kill() { EndChild(&m_pid, SIGKILL); }

std::string Ser2net::Log() const {
  std::ifstream file(m_log);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Stops at the first pty that cannot be made, so callers must check the size. The slave stays open
// here too, which keeps reads on the master from failing when ser2net closes its side.
PtyBank::PtyBank(int count) {
  for (int i = 0; i < count; ++i) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    fcntl(master, F_SETFL, O_NONBLOCK);
    m_ptys.push_back({master, slave, ttyname(slave), "", "", 0});
  }
}

PtyBank::~PtyBank() {
  Stop();
  for (Pty& pty : m_ptys) {
    close(pty.master);
    close(pty.slave);
  }
}

// Needs one string per pty. They are stored before the thread starts, so it sees them without a
// lock.
void PtyBank::Run(std::vector<std::string> toPort, size_t expect) {
  for (size_t i = 0; i < m_ptys.size(); ++i) m_ptys[i].out = toPort[i];
  m_thread = std::thread([this, expect] { Serve(expect); });
}

void PtyBank::Wait() {
  if (m_thread.joinable()) m_thread.join();
}

void PtyBank::Stop() {
  m_stop = true;
  Wait();
}

// Ends when each pty has received `expect` bytes and sent all its own, when stopped, or after 20
// seconds.
void PtyBank::Serve(size_t expect) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!m_stop && Clock::now() < until) {
    std::vector<pollfd> watches;
    bool done = true;
    for (Pty& pty : m_ptys) {
      short events = pty.in.size() < expect ? POLLIN : 0;
      if (pty.sent < pty.out.size()) events |= POLLOUT;
      if (events) done = false;
      watches.push_back({pty.master, events, 0});
    }
    if (done) return;
    // The 50 ms limit bounds how long Stop waits for the loop to notice it.
    if (poll(watches.data(), watches.size(), 50) <= 0) continue;
    for (size_t i = 0; i < m_ptys.size(); ++i) {
      Pty& pty = m_ptys[i];
      if (watches[i].revents & POLLIN) {
        char buffer[4096];
        const ssize_t got = read(pty.master, buffer, sizeof buffer);
        if (got > 0) pty.in.append(buffer, static_cast<size_t>(got));
      }
      if (watches[i].revents & POLLOUT) {
        // Small pieces let the ptys take turns; a short write just moves `sent` on by what was
        // taken.
        const size_t piece = std::min<size_t>(256, pty.out.size() - pty.sent);
        const ssize_t put = write(pty.master, pty.out.data() + pty.sent, piece);
        if (put > 0) pty.sent += static_cast<size_t>(put);
      }
    }
  }
}

// Port and direction shift the sequence, so mixed-up streams differ: port 1 in direction 1 starts
// with 114, 121, 128.
std::string Pattern(size_t port, size_t length, int direction) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<char>((i * 7 + port * 13 + direction * 101) % 256);
  return bytes;
}

// Makes a CA, then a server key with a request, then signs the request with that CA. Each step
// needs the files of the one before, so the first failure ends the chain.
bool MakeCertificates(const std::string& dir, const std::string& name) {
  const std::string at = dir + "/" + name;
  const std::string quiet = " >/dev/null 2>&1";
  return Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
             "/CN=test-ca -keyout " +
             at + "-ca.key -out " + at + "-ca.pem" + quiet) &&
         Run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
             "-keyout " +
             at + "-server.key -out " + at + "-server.csr" + quiet) &&
         Run("openssl x509 -req -days 2 -in " + at + "-server.csr -CA " + at +
             "-ca.pem -CAkey " + at + "-ca.key -CAcreateserial -out " + at +
             "-server.pem" + quiet);
}

}  // namespace remotetest
