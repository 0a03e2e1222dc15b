/*
 * Turns the host's byte stream into a modem's replies, one command line at a time. Feed echoes and
 * collects characters until CR, Execute strips the AT prefix, and Answer picks the reply, asking
 * AnswerNetwork and then AnswerSms about what it does not know itself; an empty string from them
 * means "not mine". Dialing sets m_bData, after which Feed hands the bytes to FeedData, which
 * loops them back until the escape. Replies are returned as strings, so the caller does the
 * writing and supplies the clock. Settings and stored messages live in the object and outlast
 * HangUp.
 */
#include "at_modem.h"

#include <cctype>
#include <cstdlib>
#include <utility>

namespace modemsim {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kBackspace = '\b';
constexpr size_t kMaxLine = 512;  // longer input is dropped, like a modem
constexpr int kSmsSlots = 20;     // messages the SIM can hold

// Network identity of the simulated cell.
const char kOperatorLong[] = "Qern Net";
const char kOperatorShort[] = "Qern";
const char kOperatorNumeric[] = "00101";
const char kAreaCode[] = "00A1";
const char kCellId[] = "0001F2C3";

std::string Upper(std::string text) {
  // The cast matters: toupper is undefined for negative values, which a plain char above 0x7f can
  // have.
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Text of nothing but blanks gives "", so Feed treats such a line as empty and does not run it.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

std::string Unquoted(std::string text) {
  text = Trim(text);
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    return text.substr(1, text.size() - 2);
  return text;
}

// "\r\n" before and after the body, lines separated by "\r\n": the
// framing of verbose result codes and information text.
std::string Framed(const std::string& body) {
  // "A\nB" becomes "\r\nA\r\nB\r\n", so callers build multi-line bodies with a plain "\n".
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
// The SMS errors a modem gives (3GPP TS 27.005).
const std::string kInvalidIndex = Framed("+CMS ERROR: 321");
const std::string kSimPinRequired = Framed("+CME ERROR: SIM PIN required");

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The integer after `prefix` ("+CMGF=1" -> 1); -1 when there is none.
int NumberAfter(const std::string& cmd, const std::string& prefix) {
  std::string rest = Trim(cmd.substr(prefix.size()));
  // Nine digits at most, so the value (up to 999999999) fits an int and atoi cannot overflow. A
  // sign or a second argument such as "1,4" also gives -1.
  if (rest.empty() || rest.size() > 9 ||
      rest.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::atoi(rest.c_str());
}

}  // namespace

// The search runs on an upper-case copy of equal length, so its position fits the original: in
// "at+cpin=1234" it is 2, and the first 8 characters are kept. Everything after the "=" goes, to
// the end of the line.
std::string MaskSecrets(const std::string& line) {
  std::string upper = Upper(line);
  size_t at = upper.find("+CPIN=");
  if (at == std::string::npos) return line;
  return line.substr(0, at + 6) + "<hidden>";
}

AtModem::AtModem(ModemIdentity identity, CommandLog log)
    : m_identity(std::move(identity)),
      m_log(std::move(log)),
      m_messages(InitialMessages()) {}

std::string AtModem::Feed(const char* data, size_t length, int64_t nowMs) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    // Tested for each byte, because a command in the middle of a chunk can start a call; the rest
    // of the chunk is then data.
    if (m_bData) {
      out += FeedData(data + i, length - i, nowMs);
      break;
    }
    char c = data[i];
    if (c == kLf) continue;  // hosts may send CR LF; LF means nothing
    // The echo comes before the command runs, so the CR that ends ATE0 is still echoed and the
    // answer follows its own command line.
    if (m_bEcho) out += c;
    if (c == kBackspace) {
      if (!m_line.empty()) m_line.pop_back();
    } else if (c == kCr) {
      std::string line = Trim(m_line);
      // Cleared before the command runs, so the next line starts empty whatever the answer is.
      m_line.clear();
      if (!line.empty()) out += Execute(line);
      if (m_bData) m_lastDataMs = nowMs;  // the guard starts at CONNECT
    } else if (m_line.size() < kMaxLine) {
      // Once the line is full, characters are echoed but not stored, which bounds m_line when no
      // CR ever comes.
      m_line += c;
    }
  }
  return out;
}

// Bytes of a call go back as they came; "+++" after a guard time of
// silence leaves data mode (answered OK at once: the guard time after it
// is not waited for).
std::string AtModem::FeedData(const char* data, size_t length, int64_t nowMs) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const char c = data[i];
    // The first plus needs the silence before it; the next two need only follow it directly. With
    // the last data at 5000 ms, a plus at 5400 is data, while one at 6000 starts an escape.
    if (c == '+' &&
        (m_plusCount > 0 || nowMs - m_lastDataMs >= kEscapeGuardMs)) {
      if (++m_plusCount == 3) {
        m_plusCount = 0;
        m_bData = false;
        // What follows the third plus is command text, so it goes back through Feed: "+++ATH\r" in
        // one chunk leaves data mode and hangs up. The three pluses are not looped back.
        return out + kOk + Feed(data + i + 1, length - i - 1, nowMs);
      }
      // A possible escape is held back, and m_plusCount keeps it across calls, so "+", "+", "+"
      // may arrive in separate reads.
      continue;
    }
    // The escape did not complete, so the held pluses are sent ahead of the byte that broke it:
    // "++a" comes back as "++a", in order.
    out.append(static_cast<size_t>(m_plusCount), '+');  // they were data
    m_plusCount = 0;
    out += c;
    m_lastDataMs = nowMs;  // the silence before an escape starts again
  }
  return out;
}

// Dropping the half-typed line keeps it from being joined to the first command of the next host.
// Echo, message format and the SIM's unlocked state stay as they were.
void AtModem::HangUp() {
  m_bData = m_bCallUp = false;
  m_plusCount = 0;
  m_line.clear();
}

std::string AtModem::Unsolicited() {
  if (m_bData) return "";
  return Framed("+CSQ: " + std::to_string(SignalQuality()) + ",99");
}

// Cycles through 18 to 25. The counter is unsigned, so its wrap to zero is well defined and, 8
// being a power of two, does not disturb the cycle.
int AtModem::SignalQuality() { return 18 + static_cast<int>(m_uTick++ % 8); }

std::string AtModem::Execute(const std::string& line) {
  // Logged before the prefix test, so noise lines show up in the log too.
  if (m_log) m_log(MaskSecrets(line));
  // Text without the AT prefix is noise to a modem: no answer.
  if (line.size() < 2 || Upper(line.substr(0, 2)) != "AT") return "";
  // The body keeps the host's letter case, which arguments such as the +CMGL status word are
  // compared in.
  return Answer(line.substr(2));
}

std::string AtModem::Answer(const std::string& body) {
  // Commands are matched in upper case, while arguments can be cut from body at the same offsets,
  // as both have the same length. The whole line is taken as one command.
  const std::string cmd = Upper(body);
  if (cmd.empty() || cmd == "&F" || cmd == "V1" || cmd == "Q0" ||
      StartsWith(cmd, "+CMEE=") || StartsWith(cmd, "+CNMI=") ||
      StartsWith(cmd, "&C") || StartsWith(cmd, "&D") || StartsWith(cmd, "S0="))
    return kOk;
  if (cmd == "H" || cmd == "H0") {
    // Commands are read only outside data mode, so m_bData is already false here and only the
    // waiting call has to end.
    m_bCallUp = false;
    return kOk;
  }
  if (cmd == "O" || cmd == "O0") {
    // Going back online needs a call that "+++" left up; after ATH or a closed port there is none.
    if (!m_bCallUp) return Framed("NO CARRIER");
    m_bData = true;
    return Framed("CONNECT");
  }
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
  if (cmd == "+CGMI" || cmd == "+GMI")
    return Framed(m_identity.manufacturer) + kOk;
  if (cmd == "+CGMM" || cmd == "+GMM") return Framed(m_identity.model) + kOk;
  if (cmd == "+CGMR" || cmd == "+GMR") return Framed(m_identity.revision) + kOk;
  if (cmd == "+CGSN" || cmd == "+GSN") return Framed(m_identity.imei) + kOk;
  if (cmd == "+CIMI") {
    if (m_identity.simLocked) return kSimPinRequired;
    return Framed(m_identity.imsi) + kOk;
  }
  if (cmd == "+CFUN?")
    return Framed("+CFUN: " + std::to_string(m_functionality)) + kOk;
  if (StartsWith(cmd, "+CFUN=")) {
    int level = NumberAfter(cmd, "+CFUN=");
    if (level != 0 && level != 1 && level != 4) return kError;
    m_functionality = level;
    return kOk;
  }
  if (cmd == "+CSCS?") return Framed("+CSCS: \"" + m_charset + "\"") + kOk;
  // Has to stand before the prefix test below, which would take the "?" for the name of a
  // character set and answer ERROR.
  if (cmd == "+CSCS=?") return Framed("+CSCS: (\"IRA\",\"GSM\")") + kOk;
  if (StartsWith(cmd, "+CSCS=")) {
    std::string set = Unquoted(cmd.substr(6));
    if (set != "IRA" && set != "GSM") return kError;
    m_charset = set;
    return kOk;
  }
  if (cmd == "+CSQ")
    return Framed("+CSQ: " + std::to_string(SignalQuality()) + ",99") + kOk;
  if (cmd == "+CSQ=?") return Framed("+CSQ: (0-31,99),(0-7,99)") + kOk;
  if (cmd == "+CPIN?")
    return Framed(m_identity.simLocked ? "+CPIN: SIM PIN" : "+CPIN: READY") +
           kOk;
  if (StartsWith(cmd, "+CPIN=")) return RunCpin(Trim(body.substr(6)));
  if (StartsWith(cmd, "D")) return Dial(cmd);
  // Any command these two handle must give a non-empty answer, or it falls through to ERROR.
  std::string answer = AnswerNetwork(cmd);
  if (!answer.empty()) return answer;
  answer = AnswerSms(cmd, body);
  if (!answer.empty()) return answer;
  return kError;
}

// ATD*99# (and ATD*99***N#): a packet data call, connected at once. Other
// numbers are voice or circuit calls, which have no network to reach.
std::string AtModem::Dial(const std::string& cmd) {
  // "D*99#" and "D*99***1#" both match; "D5551234" does not and gets NO CARRIER.
  if (StartsWith(cmd, "D*99") && cmd.back() == '#') {
    if (m_identity.simLocked) return Framed("NO CARRIER");
    // Two flags, because "+++" clears m_bData alone: m_bCallUp then still lets ATO resume the
    // call. Feed sets the start of the guard time once this returns.
    m_bData = m_bCallUp = true;
    m_plusCount = 0;
    return Framed("CONNECT");
  }
  return Framed("NO CARRIER");
}

std::string AtModem::Registration(const char* name, int mode) {
  std::string status = m_identity.simLocked ? "0" : "1";
  std::string line =
      std::string("+") + name + ": " + std::to_string(mode) + "," + status;
  // Mode 2 adds the location: +CREG: 2,1,"00A1","0001F2C3", where modes 0 and 1 end after the
  // status. A locked SIM is not registered, so it has no cell to report.
  if (mode == 2 && !m_identity.simLocked)
    line += std::string(",\"") + kAreaCode + "\",\"" + kCellId + "\"";
  return Framed(line) + kOk;
}

// Registration (circuit, packet, LTE), the operator and its name format.
std::string AtModem::AnswerNetwork(const std::string& cmd) {
  struct Reg {
    const char* name;
    // Points at the member itself, so one loop can both report and change the three modes.
    int* mode;
  } regs[] = {
      {"CREG", &m_cregMode}, {"CGREG", &m_cgregMode}, {"CEREG", &m_ceregMode}};
  for (const Reg& reg : regs) {
    const std::string base = std::string("+") + reg.name;
    if (cmd == base + "?") return Registration(reg.name, *reg.mode);
    // Tested before the "=" prefix, which "=?" would also match and fail as a missing number.
    if (cmd == base + "=?") return Framed(base + ": (0-2)") + kOk;
    if (StartsWith(cmd, base + "=")) {
      int mode = NumberAfter(cmd, base + "=");
      if (mode < 0 || mode > 2) return kError;
      *reg.mode = mode;
      return kOk;
    }
  }
  if (cmd == "+COPS?") {
    if (m_identity.simLocked) return kSimPinRequired;
    // Indexed by m_copsFormat, which the +COPS=3 branch below keeps within 0..2; a wider range
    // there needs more names here.
    const char* names[] = {kOperatorLong, kOperatorShort, kOperatorNumeric};
    return Framed("+COPS: 0," + std::to_string(m_copsFormat) + ",\"" +
                  names[m_copsFormat] + "\",7") +
           kOk;
  }
  if (StartsWith(cmd, "+COPS=3,")) {
    int format = NumberAfter(cmd, "+COPS=3,");
    if (format < 0 || format > 2) return kError;
    m_copsFormat = format;
    return kOk;
  }
  if (cmd == "+COPS=0") return kOk;
  if (cmd == "+CGATT?")
    return Framed(m_identity.simLocked ? "+CGATT: 0" : "+CGATT: 1") + kOk;
  if (cmd == "+CGATT=1" || cmd == "+CGATT=0") return kOk;
  if (StartsWith(cmd, "+CGDCONT=")) return kOk;  // the context for ATD*99#
  return "";
}

std::string AtModem::SmsEntry(const StoredSms& sms, bool list) {
  // Listing puts the slot number in front, as in "+CMGL: 3,", while reading one message leaves it
  // out because the host named it.
  std::string head =
      list ? "+CMGL: " + std::to_string(sms.index) + "," : "+CMGR: ";
  if (m_bTextMode)
    return head + "\"" + StatText(sms) + "\",\"" + sms.sender + "\",,\"" +
           sms.stamp + "+00\"\n" + sms.text;
  int length = 0;
  // Fills length as well, so it has to run before the header is put together.
  std::string pdu = DeliverPdu(sms, &length);
  return head + std::to_string(StatNumber(sms)) + ",," +
         std::to_string(length) + "\n" + pdu;
}

std::string AtModem::ReadSms(int index) {
  for (StoredSms& sms : m_messages) {
    // Searched by index and not by position, since deleting a message leaves a gap in the numbers.
    if (sms.index != index) continue;
    // Built before the flag changes, so the answer still shows the status the message had when
    // asked for.
    std::string entry = SmsEntry(sms, false);
    sms.read = true;  // reading an unread message marks it read
    return Framed(entry) + kOk;
  }
  return kInvalidIndex;
}

// `which` is the argument of +CMGL: a stat number in PDU mode, a word in
// text mode.
std::string AtModem::ListSms(const std::string& which) {
  int stat = -1;  // -1: every message
  const std::string word = Unquoted(which);
  if (m_bTextMode) {
    if (word == "REC UNREAD")
      stat = 0;
    else if (word == "REC READ")
      stat = 1;
    else if (word != "ALL" && !word.empty())
      return kError;
  } else if (!word.empty()) {
    stat = std::atoi(word.c_str());
    if (word.find_first_not_of("0123456789") != std::string::npos || stat > 4)
      return kError;
    // Status 4 asks for all messages, which the loop below knows as -1.
    if (stat == 4) stat = -1;
  }
  std::string body;
  for (StoredSms& sms : m_messages) {
    if (stat >= 0 && StatNumber(sms) != stat) continue;
    // The entries share one frame, separated by a line feed that Framed turns into CR LF.
    if (!body.empty()) body += "\n";
    body += SmsEntry(sms, true);
    sms.read = true;
  }
  // With no match the answer is OK alone; framing an empty body would send two blank line ends.
  return (body.empty() ? "" : Framed(body)) + kOk;
}

// The message service: format, storage, service centre, reading, listing
// and deleting stored messages.
std::string AtModem::AnswerSms(const std::string& cmd,
                               const std::string& body) {
  // Counted afresh on each call, so deletions show at once. With 3 messages, counts is
  // "3,20,3,20,3,20": the same SIM store three times over.
  const std::string used = std::to_string(m_messages.size());
  const std::string slots = std::to_string(kSmsSlots);
  const std::string counts =
      used + "," + slots + "," + used + "," + slots + "," + used + "," + slots;
  if (cmd == "+CMGF?")
    return Framed(std::string("+CMGF: ") + (m_bTextMode ? "1" : "0")) + kOk;
  if (cmd == "+CMGF=?") return Framed("+CMGF: (0,1)") + kOk;
  if (cmd == "+CMGF=0" || cmd == "+CMGF=1") {
    m_bTextMode = cmd.back() == '1';
    return kOk;
  }
  if (cmd == "+CSMS?") return Framed("+CSMS: 0,1,1,1") + kOk;
  if (cmd == "+CSCA?") return Framed("+CSCA: \"+15550000000\",145") + kOk;
  if (cmd == "+CPMS=?")
    return Framed("+CPMS: (\"SM\"),(\"SM\"),(\"SM\")") + kOk;
  if (cmd == "+CPMS?")
    return Framed("+CPMS: \"SM\"," + used + "," + slots + ",\"SM\"," + used +
                  "," + slots + ",\"SM\"," + used + "," + slots) +
           kOk;
  if (StartsWith(cmd, "+CPMS=")) {
    // Only the SIM's store is there.
    std::string rest = cmd.substr(6);
    // Walks the comma-separated names: "SM","SM" is cut at offset 4, then again from 5 to the end.
    // One unknown name fails the command.
    size_t at = 0;
    while (at < rest.size()) {
      size_t comma = rest.find(',', at);
      std::string store = Unquoted(
          rest.substr(at, comma == std::string::npos ? comma : comma - at));
      if (store != "SM") return Framed("+CMS ERROR: 302");
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    return Framed("+CPMS: " + counts) + kOk;
  }
  if (cmd == "+CMGL" || StartsWith(cmd, "+CMGL="))
    return ListSms(cmd.size() > 6 ? body.substr(6) : "");
  if (StartsWith(cmd, "+CMGR=")) {
    int index = NumberAfter(cmd, "+CMGR=");
    // An argument that is no number gets ERROR; a number without a message gets the invalid-index
    // error from ReadSms.
    return index < 0 ? kError : ReadSms(index);
  }
  if (StartsWith(cmd, "+CMGD=")) {
    int index = NumberAfter(cmd, "+CMGD=");
    if (index < 0) return kError;
    for (auto it = m_messages.begin(); it != m_messages.end(); ++it)
      if (it->index == index) {
        // Erasing invalidates the iterator, so the loop must be left at once. The other messages
        // keep their index.
        m_messages.erase(it);
        return kOk;
      }
    return kInvalidIndex;
  }
  return "";
}

std::string AtModem::RunCpin(const std::string& argument) {
  std::string pin = argument;
  if (pin.size() >= 2 && pin.front() == '"' && pin.back() == '"')
    pin = pin.substr(1, pin.size() - 2);
  // A malformed PIN gets plain ERROR, a well-formed wrong one the password error below.
  if (pin.empty() || pin.find_first_not_of("0123456789") != std::string::npos)
    return kError;
  if (pin != m_identity.pin) return Framed("+CME ERROR: incorrect password");
  // The network, IMSI and dialing answers test this flag directly, so they change with the next
  // command. Nothing in this class locks the SIM again.
  m_identity.simLocked = false;
  return kOk;
}

}  // namespace modemsim
