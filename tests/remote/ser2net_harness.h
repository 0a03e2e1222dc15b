// Peers for tests of remote ports: the modem simulator on ptys, Debian's
// ser2net exporting them over TCP (telnet with RFC 2217, optionally TLS),
// and certificates made with openssl.
#pragma once

#include <sys/types.h>

#include <string>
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
  int m_devices;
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

// A CA and a server certificate for 127.0.0.1 signed by it, made by
// openssl in `dir`: ca.pem, server.pem, server.key. False when openssl
// fails.
bool MakeCertificates(const std::string& dir, const std::string& name);

}  // namespace remotetest
