// The AT command interpreter of one simulated modem interface: bytes from
// the host in, the modem's echo and answers out. After ATD*99# (a packet
// data call) the modem is in data mode: it carries bytes instead of
// reading commands, and with no network behind it the far end sends back
// what it gets (a loopback) until "+++" after a second of silence returns
// to command mode.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sms_store.h"

namespace modemsim {

// What a simulated device tells about itself.
struct ModemIdentity {
  std::string manufacturer = "Qern";
  std::string model = "Sim Modem";
  std::string revision = "QSM01A01";
  std::string imei;  // 15 digits
  std::string imsi;  // 15 digits
  std::string pin = "1234";
  bool simLocked = false;  // AT+CPIN? says "SIM PIN" until the PIN is given
};

class AtModem {
 public:
  // Called with each complete command line (secrets already hidden).
  using CommandLog = std::function<void(const std::string&)>;

  explicit AtModem(ModemIdentity identity, CommandLog log = nullptr);

  // Takes bytes written by the host at `nowMs` (a monotonic clock); returns
  // what the modem sends back (in command mode the echo first, then the
  // answers of every command completed by them; in data mode the bytes).
  std::string Feed(const char* data, size_t length, int64_t nowMs = 0);

  // An unsolicited result code framed like the modem sends it ("" during a
  // data call: it would corrupt the data).
  std::string Unsolicited();

  // The host closed the port: a call in progress ends.
  void HangUp();

  bool echo() const { return m_bEcho; }
  bool simLocked() const { return m_identity.simLocked; }
  bool inDataMode() const { return m_bData; }

  // The silence around "+++" that makes it an escape, not data.
  static constexpr int64_t kEscapeGuardMs = 1000;

 private:
  std::string FeedData(const char* data, size_t length, int64_t nowMs);
  std::string Execute(const std::string& line);
  std::string Answer(const std::string& body);
  std::string AnswerSms(const std::string& cmd, const std::string& body);
  std::string AnswerNetwork(const std::string& cmd);
  std::string Dial(const std::string& cmd);
  std::string RunCpin(const std::string& argument);
  std::string ReadSms(int index);
  std::string ListSms(const std::string& which);
  std::string SmsEntry(const StoredSms& sms, bool list);
  std::string Registration(const char* name, int mode);
  int SignalQuality();

  ModemIdentity m_identity;
  CommandLog m_log;
  std::string m_line;  // the command being typed
  bool m_bEcho = true;
  unsigned m_uTick = 0;  // varies the reported signal quality
  int m_functionality = 1;
  std::string m_charset = "IRA";
  bool m_bTextMode = false;  // AT+CMGF
  int m_cregMode = 0, m_cgregMode = 0, m_ceregMode = 0;
  int m_copsFormat = 0;  // 0 long name, 1 short name, 2 numeric
  std::vector<StoredSms> m_messages;
  // Data mode: a call is up; "+++" after a silence is being watched for.
  bool m_bData = false;
  bool m_bCallUp = false;  // a call stays up while in command mode after +++
  int64_t m_lastDataMs = 0;
  int m_plusCount = 0;
};

// The line as it may be logged: the argument of AT+CPIN=... is hidden.
std::string MaskSecrets(const std::string& line);

}  // namespace modemsim
