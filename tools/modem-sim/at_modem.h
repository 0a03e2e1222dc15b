// The AT command interpreter of one simulated modem interface: bytes from
// the host in, the modem's echo and answers out.
#pragma once

#include <functional>
#include <string>

namespace modemsim {

// What a simulated device tells about itself.
struct ModemIdentity {
  std::string manufacturer = "Qern";
  std::string model = "Sim Modem";
  std::string revision = "QSM01A01";
  std::string imei;  // 15 digits
  std::string pin = "1234";
  bool simLocked = false;  // AT+CPIN? says "SIM PIN" until the PIN is given
};

class AtModem {
 public:
  // Called with each complete command line (secrets already hidden).
  using CommandLog = std::function<void(const std::string&)>;

  explicit AtModem(ModemIdentity identity, CommandLog log = nullptr);

  // Takes bytes written by the host; returns what the modem sends back
  // (echo first, then the answers of every command completed by them).
  std::string Feed(const char* data, size_t length);

  // An unsolicited result code framed like the modem sends it.
  std::string Unsolicited();

  bool echo() const { return m_bEcho; }
  bool simLocked() const { return m_identity.simLocked; }

 private:
  std::string Execute(const std::string& line);
  std::string Answer(const std::string& body);
  std::string RunCpin(const std::string& argument);
  int SignalQuality();

  ModemIdentity m_identity;
  CommandLog m_log;
  std::string m_line;  // the command being typed
  bool m_bEcho = true;
  unsigned m_uTick = 0;  // varies the reported signal quality
};

// The line as it may be logged: the argument of AT+CPIN=... is hidden.
std::string MaskSecrets(const std::string& line);

}  // namespace modemsim
