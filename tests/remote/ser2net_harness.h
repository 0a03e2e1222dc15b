// Peers for tests of remote ports: the modem simulator on ptys, Debian's
// ser2net exporting them over TCP (telnet with RFC 2217, optionally TLS),
// and certificates made with openssl.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace remotetest {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreeTcpPort();

// A socket listening on 127.0.0.1 that never accepts: a host that takes
// connections and never says a word. Its port in `port`; -1 on failure.
int SilentListener(int* port);

// qernsmgr-modem-sim with `devices` devices in a private link directory.
class ModemSim {
 public:
  ModemSim(const std::string& dir, int devices);
  ~ModemSim();  // SIGTERM, waited for
  bool started() const { return m_pid > 0 && !m_ttys.empty(); }
  // The pty of interface `number` (0..3) of device `device` (0-based).
  std::string Tty(int device, int number) const;

 private:
  pid_t m_pid = -1;
  std::string m_linkDir;
  std::vector<std::string> m_ttys;
};

struct Export {
  int port;
  std::string tty;
  std::string tls;  // "" or the ssl(...) layer of the accepter
};

// ser2net in the foreground with a generated YAML config.
class Ser2net {
 public:
  Ser2net(const std::string& dir, std::vector<Export> exports);
  ~Ser2net();  // Kill()
  // Starts it and waits until every port listens. False when it does not.
  bool Start();
  void Kill();  // SIGKILL, waited for
  std::string Log() const;

 private:
  std::string m_config;
  std::string m_log;
  std::vector<Export> m_exports;
  pid_t m_pid = -1;
};

// The tty ends of many ports: ptys whose masters a helper thread serves,
// writing each port its bytes (in modem-sized pieces) and collecting what
// comes out of it.
class PtyBank {
 public:
  explicit PtyBank(int count);
  ~PtyBank();  // Stop()
  size_t size() const { return m_ptys.size(); }
  const std::string& Tty(size_t i) const { return m_ptys[i].tty; }
  // Writes `toPort[i]` into port i and collects `expect` bytes from each.
  void Run(std::vector<std::string> toPort, size_t expect);
  // Until every port got its bytes out and `expect` in (20 s at most).
  void Wait();
  void Stop();
  const std::string& Received(size_t i) const { return m_ptys[i].in; }

 private:
  struct Pty {
    int master, slave;
    std::string tty, out, in;
    size_t sent;
  };
  void Serve(size_t expect);
  std::vector<Pty> m_ptys;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
};

// Every byte value, telnet's IAC (255) and CR included, in an order of its
// own per port and direction.
std::string Pattern(size_t port, size_t length, int direction);

// A CA and a server certificate for 127.0.0.1 signed by it, made by
// openssl in `dir`: ca.pem, server.pem, server.key. False when openssl
// fails.
bool MakeCertificates(const std::string& dir, const std::string& name);

}  // namespace remotetest
