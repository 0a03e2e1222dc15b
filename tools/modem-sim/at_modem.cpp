#include "at_modem.h"

#include <cctype>
#include <utility>

namespace modemsim {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kBackspace = '\b';
constexpr size_t kMaxLine = 512;  // longer input is dropped, like a modem

std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// "\r\n" before and after the body, lines separated by "\r\n": the
// framing of verbose result codes and information text.
std::string Framed(const std::string& body) {
  std::string out = "\r\n";
  for (char c : body) {
    if (c == '\n')
      out += "\r\n";
    else
      out += c;
  }
  return out + "\r\n";
}

const std::string kOk = Framed("OK");
const std::string kError = Framed("ERROR");

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string MaskSecrets(const std::string& line) {
  std::string upper = Upper(line);
  size_t at = upper.find("+CPIN=");
  if (at == std::string::npos) return line;
  return line.substr(0, at + 6) + "<hidden>";
}

AtModem::AtModem(ModemIdentity identity, CommandLog log)
    : m_identity(std::move(identity)), m_log(std::move(log)) {}

std::string AtModem::Feed(const char* data, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    char c = data[i];
    if (c == kLf) continue;  // hosts may send CR LF; LF means nothing
    if (m_bEcho) out += c;
    if (c == kBackspace) {
      if (!m_line.empty()) m_line.pop_back();
    } else if (c == kCr) {
      std::string line = Trim(m_line);
      m_line.clear();
      if (!line.empty()) out += Execute(line);
    } else if (m_line.size() < kMaxLine) {
      m_line += c;
    }
  }
  return out;
}

std::string AtModem::Unsolicited() {
  return Framed("+CSQ: " + std::to_string(SignalQuality()) + ",99");
}

int AtModem::SignalQuality() { return 18 + static_cast<int>(m_uTick++ % 8); }

std::string AtModem::Execute(const std::string& line) {
  if (m_log) m_log(MaskSecrets(line));
  // Text without the AT prefix is noise to a modem: no answer.
  if (line.size() < 2 || Upper(line.substr(0, 2)) != "AT") return "";
  return Answer(line.substr(2));
}

std::string AtModem::Answer(const std::string& body) {
  const std::string cmd = Upper(body);
  if (cmd.empty() || cmd == "H" || cmd == "H0" || cmd == "&F" || cmd == "V1" ||
      StartsWith(cmd, "+CMEE="))
    return kOk;
  if (cmd == "E0") {
    m_bEcho = false;
    return kOk;
  }
  if (cmd == "E1" || cmd == "E" || cmd == "Z") {
    m_bEcho = true;
    return kOk;
  }
  if (cmd == "I" || cmd == "I0")
    return Framed("Manufacturer: " + m_identity.manufacturer + "\nModel: " +
                  m_identity.model + "\nRevision: " + m_identity.revision +
                  "\nIMEI: " + m_identity.imei + "\n+GCAP: +CGSM") +
           kOk;
  if (cmd == "+CGMI") return Framed(m_identity.manufacturer) + kOk;
  if (cmd == "+CGMM") return Framed(m_identity.model) + kOk;
  if (cmd == "+CGMR") return Framed(m_identity.revision) + kOk;
  if (cmd == "+CGSN" || cmd == "+GSN") return Framed(m_identity.imei) + kOk;
  if (cmd == "+CSQ")
    return Framed("+CSQ: " + std::to_string(SignalQuality()) + ",99") + kOk;
  if (cmd == "+CSQ=?") return Framed("+CSQ: (0-31,99),(0-7,99)") + kOk;
  if (cmd == "+CPIN?")
    return Framed(m_identity.simLocked ? "+CPIN: SIM PIN" : "+CPIN: READY") +
           kOk;
  if (StartsWith(cmd, "+CPIN=")) return RunCpin(Trim(body.substr(6)));
  if (cmd == "+COPS?") {
    if (m_identity.simLocked) return Framed("+CME ERROR: SIM PIN required");
    return Framed("+COPS: 0,0,\"Qern Net\",7") + kOk;
  }
  if (cmd == "+CREG?")
    return Framed(m_identity.simLocked ? "+CREG: 0,0" : "+CREG: 0,1") + kOk;
  // No network behind the simulator: every call fails to connect.
  if (StartsWith(cmd, "D")) return Framed("NO CARRIER");
  return kError;
}

std::string AtModem::RunCpin(const std::string& argument) {
  std::string pin = argument;
  if (pin.size() >= 2 && pin.front() == '"' && pin.back() == '"')
    pin = pin.substr(1, pin.size() - 2);
  if (pin.empty() || pin.find_first_not_of("0123456789") != std::string::npos)
    return kError;
  if (pin != m_identity.pin) return Framed("+CME ERROR: incorrect password");
  m_identity.simLocked = false;
  return kOk;
}

}  // namespace modemsim
