/** @file QERNSMgr.hpp
 * @brief C++17 interface over the C functions of QERNSMgr.h (header only).
 *
 * @code
 * qernsmgr::Session session(logDir);                // QERNMGR_Init
 * for (const qernsmgr::PortInfo& port : session.Ports())
 *   std::cout << port.port << " " << port.path << "\n";
 * session.Open(2);
 * qernsmgr::CommandResult answer = session.Command(2, "ATI");
 * for (const std::string& line : answer.lines) std::cout << line << "\n";
 * std::cout << answer.final << "\n";                 // "OK"
 * @endcode                                           // ~Session: Release
 *
 * This header is the one C++ model of what the library reports: the port
 * list with its details (PortInfo, DecodePortList()), the use of a port
 * (PortUse), the lines of an AT answer (ClassifyFinalLine(),
 * IsUnsolicitedLine(), Session::Command()) and why a call failed
 * (Status, Failure). The command-line tool is built on it.
 *
 * Results are Status values: an std::error_code of ResultCategory()
 * (QERNMGR_SUCCESS is the empty code, every other result keeps its number,
 * message() gives QERNMGR_ResultText()) together with the library's reason
 * (QERNMGR_GetLastFailure(): a QERNMGR_WHY_ cause and a text such as the
 * server's answer "FAILED: /dev/ttyUSB2 is held by another program (pid
 * 1234 minicom)"). Thrown std::system_errors carry the same text in what().
 *
 * Sessions may be created and destroyed on any threads: the first one
 * starts the library, the last one ends it, one at a time under a lock of
 * this header (QERNMGR_Init and QERNMGR_Release never run at once).
 *
 * Handlers (OnData(), OnDeviceState(), OnUnsolicited()) run on the
 * library's threads, as the C callbacks do (see QERNSMgr.h): keep them
 * short, hand the data to your own thread, and never make or end a Session
 * from one (the end of the last Session waits for running handlers). An
 * exception a handler throws is caught here (it never reaches the
 * library's frames) and reported once per handler on standard error.
 * Command() may not be called from a handler (it waits for data that the
 * handler's own thread would have to deliver).
 */
#ifndef QERNSMGR_HPP
#define QERNSMGR_HPP

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "QERNSMgr.h"

/** The C++ interface of QERNSMgr. */
namespace qernsmgr {

/** The error category of the library's result codes. */
class ResultCategoryImpl : public std::error_category {
 public:
  /** @return "qernsmgr". */
  const char* name() const noexcept override { return "qernsmgr"; }
  /** @param lResult a result code.
   * @return QERNMGR_ResultText() of it. */
  std::string message(int lResult) const override {
    return QERNMGR_ResultText(lResult);
  }
};

/** The one category object.
 * @return the category of every error code made by MakeErrorCode(). */
inline const std::error_category& ResultCategory() noexcept {
  static const ResultCategoryImpl s_category;
  return s_category;
}

/** A result code as an error code.
 * @param lResult a result of a function of QERNSMgr.h.
 * @return the empty error code for QERNMGR_SUCCESS; otherwise the value
 *         itself (for example QERNMGR_ERR_TIMEOUT, 20005) in
 *         ResultCategory(), whose message() is QERNMGR_ResultText(). */
inline std::error_code MakeErrorCode(int32_t lResult) noexcept {
  if (lResult == QERNMGR_SUCCESS) return {};
  return {static_cast<int>(lResult), ResultCategory()};
}

/* ---- Why a call failed ------------------------------------------------- */

/** Why the last call of the library on this thread failed. */
struct Failure {
  /** QERNMGR_WHY_NONE, QERNMGR_WHY_NO_SERVER, QERNMGR_WHY_HELD_BY_PROGRAM,
   * QERNMGR_WHY_OPEN_BY_CLIENT, QERNMGR_WHY_NO_SUCH_PORT,
   * QERNMGR_WHY_TIMEOUT, QERNMGR_WHY_REFUSED or QERNMGR_WHY_OTHER. */
  int32_t cause = QERNMGR_WHY_NONE;
  /** The library's text: the server's answer, what was tried, ... */
  std::string text;
};

/** QERNMGR_GetLastFailure() of the calling thread.
 * @return the cause and its text (up to 1023 bytes). */
inline Failure LastFailure() {
  char text[1024] = {0};
  Failure failure;
  failure.cause =
      QERNMGR_GetLastFailure(text, static_cast<int32_t>(sizeof text));
  failure.text = text;
  return failure;
}

/** A result with its reason: an error code (empty on success), the
 * library's cause and text. Converts to std::error_code, so it compares
 * with MakeErrorCode() values and tests as a bool: true for a failure. */
class Status {
 public:
  /** Success. */
  Status() = default;
  /** @param code the result; @param failure why it failed. */
  Status(std::error_code code, Failure failure = {})
      : m_code(code), m_failure(std::move(failure)) {}

  /** @return the result as an error code (empty on success). */
  const std::error_code& code() const { return m_code; }
  /** @return the library's QERNMGR_WHY_ cause (QERNMGR_WHY_NONE on
   * success). */
  int32_t cause() const { return m_failure.cause; }
  /** @return the library's text ("" on success). */
  const std::string& text() const { return m_failure.text; }
  /** @return "success", or the result's text and the reason: "operation
   * failed: FAILED: /dev/ttyUSB2 is held by another program (pid 1234
   * minicom)". */
  std::string message() const {
    std::string out = m_code.message();
    if (!m_failure.text.empty()) out += ": " + m_failure.text;
    return out;
  }
  /** @return true for a failure. */
  explicit operator bool() const { return static_cast<bool>(m_code); }
  /** The error code (for code written against std::error_code). */
  operator const std::error_code&() const { return m_code; }

  /** Compares the codes. */
  friend bool operator==(const Status& a, const std::error_code& b) {
    return a.m_code == b;
  }
  /** Compares the codes. */
  friend bool operator!=(const Status& a, const std::error_code& b) {
    return a.m_code != b;
  }

 private:
  std::error_code m_code;
  Failure m_failure;
};

/** The Status of a result the calling thread just got from the library.
 * @param lResult what the C function returned.
 * @return success, or the code with LastFailure(). */
inline Status StatusOf(int32_t lResult) {
  if (lResult == QERNMGR_SUCCESS) return {};
  return Status(MakeErrorCode(lResult), LastFailure());
}

/** An std::system_error for a failed call: what() is "<what>: <text>:
 * <result's text>".
 * @param what the function's name.
 * @param status its failure.
 * @return the exception to throw. */
inline std::system_error MakeSystemError(const std::string& what,
                                         const Status& status) {
  return std::system_error(status.code(), status.text().empty()
                                              ? what
                                              : what + ": " + status.text());
}

/* ---- The port list ----------------------------------------------------- */

/** A port's use, as the server reports it (QERN_PORT_ITEM::lValue2). A
 * server may send other values: PortInfo::use keeps the number. */
enum PortUse : int32_t {
  kPortFree = 0,           ///< free (as far as the server knows)
  kPortOpenByClient = 1,   ///< open by a client of the server
  kPortHeldByProgram = 2,  ///< the tty is held by another program
};

/** A text of the port list and the "key=value" details that follow it.
 * A server may add, after the text's terminating NUL and within its field,
 * NUL-terminated "key=value" texts; an empty text or the field's end ends
 * them: "/dev/ttyUSB2\0if=02\0holder=1234 picocom\0". */
struct DetailText {
  std::string text;  ///< up to the first NUL
  /** The details in order; a detail cut off at the field's end, or one
   * without "=" or without a key, is left out. */
  std::vector<std::pair<std::string, std::string>> details;
  /** @param key a detail's key, e.g. "if".
   * @return the value of @p key, "" when absent. */
  std::string Get(std::string_view key) const {
    for (const auto& detail : details)
      if (detail.first == key) return detail.second;
    return "";
  }
};

/** Splits a fixed-size text field (NUL-terminated only when shorter).
 * @param field the field.
 * @param size its size in bytes.
 * @return the text and its details. */
inline DetailText SplitDetails(const char* field, std::size_t size) {
  DetailText out;
  auto length = [&](std::size_t at) {
    std::size_t n = 0;
    while (at + n < size && field[at + n] != '\0') ++n;
    return n;
  };
  const std::size_t textLength = length(0);
  out.text.assign(field, textLength);
  for (std::size_t at = textLength + 1; at < size;) {
    const std::size_t part = length(at);
    if (part == 0 || at + part >= size) break;  // the end, or cut off
    const std::string detail(field + at, part);
    const std::size_t equals = detail.find('=');
    if (equals != std::string::npos && equals > 0)
      out.details.emplace_back(detail.substr(0, equals),
                               detail.substr(equals + 1));
    at += part + 1;
  }
  return out;
}

/** One port of the list (QERN_PORT_ITEM with its device's text). */
struct PortInfo {
  std::string device;  ///< the device's text (without its details)
  std::string path;    ///< the port's text (Linux daemon: the tty path)
  int32_t port = -1;   ///< the number used with the other functions
  /** The server's value: a PortUse, or what else it sent. */
  int32_t use = kPortFree;
  /** True only while the port is open by a client of the server (use 1);
   * a port held by another program is not "open". */
  bool open = false;
  /** The USB interface, two hex digits ("02"): the "if" detail, else an
   * "-ifNN" in the path (by-id names); "" when unknown. */
  std::string interfaceNumber;
  /** A holder named by the server ("holder=PID NAME"), for a port held by
   * another program; 0 when none is known. */
  int32_t holderPid = 0;
  std::string holderName;  ///< the holder's program name, may be ""

  /** @return true when nobody uses the port. */
  bool Free() const { return use == kPortFree; }
  /** @return true when another program holds the port's tty. */
  bool HeldByProgram() const { return use == kPortHeldByProgram; }
};

/** The whole list, with what the server or the record left out. */
struct PortList {
  std::vector<PortInfo> ports;  ///< in the server's order
  int32_t entryCount = 0;       ///< devices as the server counted them
  int32_t entriesShown = 0;     ///< devices read (at most 64)
  int32_t itemsNotShown = 0;    ///< ports beyond the 16 of an entry
  /** The server's own cut ("cut=D,P" in the first entry's text). */
  bool cut = false;
  int32_t cutDevices = 0;  ///< devices the server left out
  int32_t cutPorts = 0;    ///< ports the server left out
  /** @param port a port number.
   * @return the port numbered @p port, nullptr when not listed. */
  const PortInfo* Find(int32_t port) const {
    for (const PortInfo& info : ports)
      if (info.port == port) return &info;
    return nullptr;
  }
};

namespace detail {

inline bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

inline bool IsInterfaceNumber(std::string_view text) {
  return text.size() == 2 && IsHexDigit(text[0]) && IsHexDigit(text[1]);
}

// A decimal of 1 to 9 digits (fits an int32_t), else -1.
inline int32_t SmallDecimal(std::string_view text) {
  if (text.empty() || text.size() > 9) return -1;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "-ifNN" followed by the end or a non-hex character, the last one wins.
inline std::string InterfaceFromPath(const std::string& path) {
  for (std::size_t at = path.rfind("-if"); at != std::string::npos;
       at = at == 0 ? std::string::npos : path.rfind("-if", at - 1)) {
    const std::string digits = path.substr(at + 3, 2);
    const std::size_t after = at + 5;
    if (IsInterfaceNumber(digits) &&
        (after >= path.size() || !IsHexDigit(path[after])))
      return digits;
  }
  return "";
}

inline int32_t Bounded(int32_t lCount, int32_t lMax) {
  return lCount < 0 ? 0 : (lCount > lMax ? lMax : lCount);
}

}  // namespace detail

/** One port from a QERN_PORT_ITEM and its device's text.
 * @param item the item.
 * @param device its entry's text (without details).
 * @return the port with its use, interface and holder. */
inline PortInfo DecodePort(const QERN_PORT_ITEM& item,
                           const std::string& device) {
  const DetailText text = SplitDetails(item.szItemText, sizeof item.szItemText);
  PortInfo port;
  port.device = device;
  port.path = text.text;
  port.port = item.lValue1;
  port.use = item.lValue2;
  port.open = item.lValue2 == kPortOpenByClient;
  const std::string iface = text.Get("if");
  port.interfaceNumber = detail::IsInterfaceNumber(iface)
                             ? iface
                             : detail::InterfaceFromPath(port.path);
  const std::string holder = text.Get("holder");
  const std::size_t space = holder.find(' ');
  const int32_t pid = detail::SmallDecimal(
      std::string_view(holder).substr(0, std::min(space, holder.size())));
  if (pid > 0) {
    port.holderPid = pid;
    if (space != std::string::npos) port.holderName = holder.substr(space + 1);
  }
  return port;
}

/** The ports of a QERN_PORT_INFO record, in order, with the counts.
 * @param info a record filled by QERNMGR_EnumeratePortInfo().
 * @return the ports, the counts and the server's cut. */
inline PortList DecodePortList(const QERN_PORT_INFO& info) {
  PortList list;
  list.entryCount = info.lEntryCount;
  const int32_t lEntries =
      detail::Bounded(info.lEntryCount, QERN_PORT_MAX_ENTRIES);
  for (int32_t i = 0; i < lEntries; ++i) {
    const QERN_PORT_ENTRY& entry = info.entries[i];
    const DetailText device =
        SplitDetails(entry.szEntryText, sizeof entry.szEntryText);
    if (i == 0) {
      const std::string cut = device.Get("cut");
      const std::size_t comma = cut.find(',');
      if (comma != std::string::npos) {
        const int32_t devices =
            detail::SmallDecimal(std::string_view(cut).substr(0, comma));
        const int32_t ports =
            detail::SmallDecimal(std::string_view(cut).substr(comma + 1));
        list.cut = devices >= 0 && ports >= 0;
        if (list.cut) list.cutDevices = devices, list.cutPorts = ports;
      }
    }
    ++list.entriesShown;
    if (entry.lItemCount > QERN_PORT_MAX_ITEMS)
      list.itemsNotShown += entry.lItemCount - QERN_PORT_MAX_ITEMS;
    const int32_t lItems =
        detail::Bounded(entry.lItemCount, QERN_PORT_MAX_ITEMS);
    for (int32_t j = 0; j < lItems; ++j)
      list.ports.push_back(DecodePort(entry.items[j], device.text));
  }
  return list;
}

/* ---- The lines of an AT answer ----------------------------------------- */

/** What a line of device output is for a command's answer. */
enum class FinalResult {
  kNone,     ///< not a final result line
  kSuccess,  ///< "OK", "CONNECT", "CONNECT <text>"
  kError,    ///< "ERROR", "+CME ERROR: ...", "+CMS ERROR: ...", "NO
             ///< CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE"
};

namespace detail {

inline std::string_view Trimmed(std::string_view line) {
  const std::size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return line.substr(begin, line.find_last_not_of(" \t") - begin + 1);
}

inline bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

inline std::string Upper(std::string_view text) {
  std::string out(Trimmed(text));
  for (char& c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Unsolicited result codes with a value; the command that queries one gets
// it as its answer.
constexpr std::string_view kUnsolicitedPrefixes[] = {
    "+CREG:", "+CGREG:", "+CEREG:", "+CMTI:", "+CLIP:", "+CUSD:"};

// Commands that start or resume a call: "NO CARRIER" is their result.
inline bool StartsCall(std::string_view command) {
  const std::string text = Upper(command);
  return StartsWith(text, "ATD") || StartsWith(text, "ATA") ||
         StartsWith(text, "ATO");
}

}  // namespace detail

/** The one rule for the end of a modem's answer. Blanks around the line
 * are ignored.
 * @param line one line without its line end.
 * @return kSuccess, kError, or kNone for any other line. */
inline FinalResult ClassifyFinalLine(std::string_view line) {
  using detail::StartsWith;
  const std::string_view text = detail::Trimmed(line);
  if (text == "OK" || text == "CONNECT" || StartsWith(text, "CONNECT "))
    return FinalResult::kSuccess;
  static constexpr std::string_view kErrors[] = {"ERROR", "NO CARRIER", "BUSY",
                                                 "NO ANSWER", "NO DIALTONE"};
  for (std::string_view error : kErrors)
    if (text == error) return FinalResult::kError;
  if (StartsWith(text, "+CME ERROR:") || StartsWith(text, "+CMS ERROR:"))
    return FinalResult::kError;
  return FinalResult::kNone;
}

/** @param line one answer line without its line end.
 * @return true when ClassifyFinalLine() finds a final result. */
inline bool IsFinalResultLine(std::string_view line) {
  return ClassifyFinalLine(line) != FinalResult::kNone;
}

/** Whether a line that arrives while @p command runs is an unsolicited
 * result code rather than part of its answer: "RING"; "+CREG:", "+CGREG:",
 * "+CEREG:", "+CMTI:", "+CLIP:", "+CUSD:" unless the command names that
 * code (AT+CREG? is answered by "+CREG: ..."); "NO CARRIER" unless the
 * command starts or resumes a call (ATD, ATA, ATO).
 * @param line the line.
 * @param command the command it arrived during.
 * @return true for an unsolicited result code. */
inline bool IsUnsolicitedLine(std::string_view line, std::string_view command) {
  const std::string text = detail::Upper(line);
  if (text == "RING") return true;
  if (text == "NO CARRIER") return !detail::StartsCall(command);
  const std::string asked = detail::Upper(command);
  for (std::string_view prefix : detail::kUnsolicitedPrefixes) {
    if (!detail::StartsWith(text, prefix)) continue;
    const std::string_view code = prefix.substr(0, prefix.size() - 1);
    return asked.find(code) == std::string::npos;
  }
  return false;
}

/** The answer to Command(). */
struct CommandResult {
  /** Empty when a final result line arrived; QERNMGR_ERR_TIMEOUT when none
   * came in time (also when the call's time-out ended while the write was
   * still waiting for its result); the write's result when the command was
   * not sent, with the library's reason. */
  Status error;
  /** The answer's lines before the final result, without line ends, empty
   * lines, the command's own echo and unsolicited result codes. */
  std::vector<std::string> lines;
  /** The final result line: "OK", "ERROR", "+CME ERROR: 10", "NO CARRIER",
   * ... (empty on a time-out). */
  std::string final;
  /** @return true for a final "OK" or "CONNECT..." (and no error). */
  bool Ok() const {
    return !error && ClassifyFinalLine(final) == FinalResult::kSuccess;
  }
};

namespace detail {

// Sorts one command's answer: splits the bytes into lines at CR or LF,
// drops empty lines and the echo, hands unsolicited codes back to the
// caller, and ends at the final result. The same object, left attached
// after a time-out, swallows the rest of that answer before the next
// command (Finished() tells when its final result came).
class AnswerParser {
 public:
  explicit AnswerParser(std::string command) : m_command(std::move(command)) {}

  // Takes bytes; returns the unsolicited lines found in them.
  std::vector<std::string> Add(std::string_view data) {
    std::vector<std::string> unsolicited;
    for (char c : data) {
      if (c != '\r' && c != '\n') {
        m_partial += c;
        continue;
      }
      std::string line;
      line.swap(m_partial);
      if (!line.empty() && !m_bFinished)
        TakeLine(std::move(line), &unsolicited);
    }
    return unsolicited;
  }

  bool Finished() const { return m_bFinished; }
  const std::vector<std::string>& Lines() const { return m_lines; }
  const std::string& Final() const { return m_final; }

 private:
  void TakeLine(std::string line, std::vector<std::string>* unsolicited) {
    if (!m_bEchoSeen && m_lines.empty() && Upper(line) == Upper(m_command)) {
      m_bEchoSeen = true;
      return;
    }
    if (IsUnsolicitedLine(line, m_command)) {
      unsolicited->push_back(std::move(line));
      return;
    }
    if (ClassifyFinalLine(line) != FinalResult::kNone) {
      m_final = std::string(Trimmed(line));
      m_bFinished = true;
      return;
    }
    m_lines.push_back(std::move(line));
  }

  std::string m_command;
  std::string m_partial;
  std::vector<std::string> m_lines;
  std::string m_final;
  bool m_bEchoSeen = false;
  bool m_bFinished = false;
};

}  // namespace detail

/* ---- Handlers and the library's lifetime ------------------------------- */

/** Handler of a port's data: the bytes of one C callback. */
using DataHandler = std::function<void(std::string_view data)>;
/** Handler of device states: QERNMGR_DEV_STATE_INSERT or _PULLOUT. */
using StateHandler = std::function<void(int32_t state)>;
/** Handler of the unsolicited result codes met during Command(). */
using LineHandler = std::function<void(std::string_view line)>;

namespace detail {

// One Command() on a port: its parser and its wake-up.
struct CommandCall {
  std::mutex mutex;
  std::condition_variable changed;
  AnswerParser parser;
  bool written = false;  // the write returned (see writeResult)
  int32_t writeResult = QERNMGR_SUCCESS;
  Failure writeFailure;
  explicit CommandCall(std::string command) : parser(std::move(command)) {}
};

// Lets one Command() on a port run at a time; waiting for it has a
// deadline. (A mutex and a flag: timed mutexes are not seen by every
// thread checker.)
struct CommandGate {
  std::mutex mutex;
  std::condition_variable free;
  bool busy = false;

  // Holds the gate from a successful Wait() to its end.
  class Pass {
   public:
    explicit Pass(CommandGate& gate) : m_gate(gate) {}
    ~Pass() {
      if (!m_bHeld) return;
      {
        std::lock_guard<std::mutex> hold(m_gate.mutex);
        m_gate.busy = false;
      }
      m_gate.free.notify_one();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    bool Wait(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock<std::mutex> hold(m_gate.mutex);
      m_bHeld =
          m_gate.free.wait_until(hold, deadline, [&] { return !m_gate.busy; });
      if (m_bHeld) m_gate.busy = true;
      return m_bHeld;
    }

   private:
    CommandGate& m_gate;
    bool m_bHeld = false;
  };
};

// What a port's trampoline hands the data to.
struct PortSlot {
  int32_t port = -1;
  bool registered = false;
  std::shared_ptr<const DataHandler> handler;
  std::shared_ptr<const LineHandler> unsolicited;
  std::shared_ptr<CommandCall> call;  // also a timed-out one, until drained
  std::shared_ptr<CommandGate> commandLock = std::make_shared<CommandGate>();
  uint64_t generation = 0;         // of handler, counted per replacement
  uint64_t runningGeneration = 0;  // of the call running now, 0: none
  std::thread::id runningThread;
  bool reported = false;  // the handler's exception was reported
};

// The C API passes no user pointer: one trampoline function per slot.
constexpr std::size_t kPortSlots = 32;

struct State {
  std::mutex mutex;  // never held while calling the library or a handler
  std::condition_variable handlerDone;
  std::array<PortSlot, kPortSlots> slots;
  std::shared_ptr<const StateHandler> stateHandler;
  bool stateRegistered = false;
  bool stateReported = false;
  // The library's lifetime: Sessions alive, and writes of Command() still
  // inside QERNMGR_Write after their call returned. Init and Release run
  // under lifetime, one at a time.
  std::mutex lifetime;
  std::condition_variable writesDone;
  int sessions = 0;
  int pendingWrites = 0;
};

inline State& GetState() {
  static State s_state;
  return s_state;
}

// One line on standard error, for the first exception of a handler.
inline void ReportHandlerException(const char* which, bool* reported) {
  if (*reported) return;
  *reported = true;
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
  }
  std::fprintf(stderr,
               "qernsmgr: %s threw an exception (%s); caught, later ones of "
               "this handler are not reported\n",
               which, what.c_str());
}

// Catches whatever a handler throws: no exception may cross into the
// library's frames (on Windows another module with its own unwinder).
template <typename Call>
void CallHandler(const char* which, bool* reported, State& state, Call call) {
  try {
    call();
  } catch (...) {
    std::lock_guard<std::mutex> hold(state.mutex);
    ReportHandlerException(which, reported);
  }
}

template <std::size_t kSlot>
void QERNMGR_CALL DataTrampoline(const char* pData, int32_t lLen) {
  State& state = GetState();
  PortSlot& slot = state.slots[kSlot];
  std::shared_ptr<const DataHandler> handler;
  std::shared_ptr<const LineHandler> unsolicitedHandler;
  std::shared_ptr<CommandCall> call;
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    handler = slot.handler;
    unsolicitedHandler = slot.unsolicited;
    call = slot.call;
    slot.runningGeneration = slot.generation + 1;
    slot.runningThread = std::this_thread::get_id();
  }
  const std::string_view data(
      pData != nullptr && lLen > 0 ? pData : "",
      pData != nullptr && lLen > 0 ? static_cast<std::size_t>(lLen) : 0);
  std::vector<std::string> unsolicited;
  if (call) {
    std::lock_guard<std::mutex> hold(call->mutex);
    unsolicited = call->parser.Add(data);
    call->changed.notify_all();
  }
  bool reported = false;
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    reported = slot.reported;
  }
  if (handler && *handler)
    CallHandler("a data handler", &reported, state, [&] { (*handler)(data); });
  if (unsolicitedHandler && *unsolicitedHandler)
    for (const std::string& line : unsolicited)
      CallHandler("an unsolicited-code handler", &reported, state,
                  [&] { (*unsolicitedHandler)(line); });
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    slot.reported = slot.reported || reported;
    slot.runningGeneration = 0;
    slot.runningThread = std::thread::id();
  }
  state.handlerDone.notify_all();
}

inline void QERNMGR_CALL StateTrampoline(int32_t lState) {
  State& state = GetState();
  std::shared_ptr<const StateHandler> handler;
  bool reported = false;
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    handler = state.stateHandler;
    reported = state.stateReported;
  }
  if (handler && *handler)
    CallHandler("a device-state handler", &reported, state,
                [&] { (*handler)(lState); });
  std::lock_guard<std::mutex> hold(state.mutex);
  state.stateReported = state.stateReported || reported;
}

template <std::size_t... kSlots>
constexpr std::array<PFN_COMMDATAREAD, sizeof...(kSlots)> MakeTrampolines(
    std::index_sequence<kSlots...>) {
  return {{&DataTrampoline<kSlots>...}};
}

inline PFN_COMMDATAREAD Trampoline(std::size_t slot) {
  static constexpr auto kTrampolines =
      MakeTrampolines(std::make_index_sequence<kPortSlots>{});
  return kTrampolines[slot];
}

}  // namespace detail

/** A session with the library: the first Session of the process starts it
 * (QERNMGR_Init()), the last one to end releases it (QERNMGR_Release()).
 * Sessions may be made and ended on any threads at once. Not copyable.
 * The library is one per process, so Sessions share it and its handlers. */
class Session {
 public:
  /** Starts the library (QERNMGR_Init(); for a later Session too, which
   * checks @p logDir and may move the log there).
   * @param logDir an existing directory for QERNSMgr.log.
   * @throws std::system_error with the result in ResultCategory() when
   *         QERNMGR_Init() fails (QERNMGR_ERR_PARAM, QERNMGR_ERR_FAILED);
   *         what() names the reason. */
  explicit Session(const std::string& logDir) {
    detail::State& state = detail::GetState();
    std::lock_guard<std::mutex> hold(state.lifetime);
    const Status status = StatusOf(QERNMGR_Init(logDir.c_str()));
    if (status) throw MakeSystemError("QERNMGR_Init", status);
    ++state.sessions;
  }

  /** The last Session waits for Command() writes still on their way,
   * calls QERNMGR_Release() (which waits for running handlers) and forgets
   * every handler. */
  ~Session() {
    detail::State& state = detail::GetState();
    std::unique_lock<std::mutex> hold(state.lifetime);
    if (--state.sessions > 0) return;
    state.writesDone.wait(hold, [&] { return state.pendingWrites == 0; });
    QERNMGR_Release();
    std::lock_guard<std::mutex> slots(state.mutex);
    for (detail::PortSlot& slot : state.slots) slot = detail::PortSlot();
    state.stateHandler.reset();
    state.stateRegistered = false;
    state.stateReported = false;
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /** The devices' ports and what the list left out
   * (QERNMGR_EnumeratePortInfo(), up to 15 s).
   * @return the list; empty when the server is unreachable.
   * @throws std::system_error with QERNMGR_ERR_FAILED, QERNMGR_ERR_NOT_INIT
   *         or QERNMGR_ERR_TIMEOUT, what() naming the reason. */
  PortList List() const {
    std::unique_ptr<QERN_PORT_INFO> info(new QERN_PORT_INFO);
    const Status status = StatusOf(QERNMGR_EnumeratePortInfo(info.get()));
    if (status) throw MakeSystemError("QERNMGR_EnumeratePortInfo", status);
    return DecodePortList(*info);
  }

  /** The devices' ports (List() without the counts).
   * @return one PortInfo per port.
   * @throws std::system_error as List(). */
  std::vector<PortInfo> Ports() const { return List().ports; }

  /** A port's state (QERNMGR_GetPortState(), up to 3 s).
   * @param port the port number.
   * @return QERNMGR_PORT_FREE, QERNMGR_PORT_NOT_FOUND,
   *         QERNMGR_PORT_UNAVAILABLE, QERNMGR_PORT_STATE_TIMEOUT, or
   *         QERNMGR_ERR_PARAM / QERNMGR_ERR_BAD_PORT / QERNMGR_ERR_NOT_INIT;
   *         LastFailure() on this thread tells why it is not free. */
  int32_t PortState(int32_t port) const { return QERNMGR_GetPortState(port); }

  /** Opens a port (QERNMGR_Open(), up to 9 s) and makes it ready for
   * Command(). Set data handlers before to miss nothing.
   * @param port the port number.
   * @return success, or QERNMGR_ERR_PARAM, QERNMGR_ERR_BAD_PORT,
   *         QERNMGR_ERR_FAILED (refused, or no server: Status::cause() and
   *         text() say which), QERNMGR_ERR_NOT_INIT, QERNMGR_ERR_TIMEOUT,
   *         QERNMGR_ERR_REQUEST, QERNMGR_ERR_TABLE_FULL (more than 32 ports
   *         in use). */
  Status Open(int32_t port) {
    Status status = EnsureRegistered(port);
    if (status) return status;
    return StatusOf(QERNMGR_Open(port));
  }

  /** Closes a port (QERNMGR_Close(), up to 15 s).
   * @param port the port number.
   * @return the results of Open() but QERNMGR_ERR_TABLE_FULL. */
  Status Close(int32_t port) { return StatusOf(QERNMGR_Close(port)); }

  /** Writes bytes to an open port as they are (QERNMGR_Write()).
   * @param port the port number.
   * @param data 1 to 1024 bytes.
   * @param timeoutMs travels to the server as the write's time-out (0: its
   *        default of 3000 ms).
   * @return success, or QERNMGR_ERR_PARAM (also for an empty or too long
   *         @p data), QERNMGR_ERR_BAD_PORT, QERNMGR_ERR_FAILED,
   *         QERNMGR_ERR_NOT_INIT, QERNMGR_ERR_REQUEST (not sent or
   *         refused: text() gives the server's answer). */
  Status Write(int32_t port, std::string_view data, int32_t timeoutMs = 0) {
    if (data.empty() || data.size() > 1024)
      return Status(MakeErrorCode(QERNMGR_ERR_PARAM),
                    {QERNMGR_WHY_OTHER, "1 to 1024 bytes can be written"});
    return StatusOf(QERNMGR_Write(port, data.data(),
                                  static_cast<int32_t>(data.size()), timeoutMs,
                                  nullptr));
  }

  /** Sets the handler of a port's data; an empty one removes it.
   * The handler runs on a reader thread of the library with the data
   * table's lock held, gets the bytes of one C callback (an answer may come
   * in pieces, several lines in one), and the data is valid only during
   * the call. It may set handlers and call Open(), Close(), Write(); not
   * Command(), and it must not end the last Session.
   *
   * Returns once the handler it replaces can no longer run (when called
   * from that handler itself: at once, and the old one ends with the call
   * running now).
   * @param port the port number.
   * @param handler the new handler.
   * @return success, or QERNMGR_ERR_PARAM, QERNMGR_ERR_NOT_INIT,
   *         QERNMGR_ERR_TABLE_FULL (more than 32 ports in use). */
  Status OnData(int32_t port, DataHandler handler) {
    if (port < 0) return StatusOf(QERNMGR_ERR_PARAM);
    if (!handler) {
      RemoveHandler(port);
      return {};
    }
    auto shared = std::make_shared<const DataHandler>(std::move(handler));
    return ChangeSlot(port, [&](detail::PortSlot& slot) {
      slot.handler = std::move(shared);
      slot.reported = false;
    });
  }

  /** Sets the handler of the unsolicited result codes (see
   * IsUnsolicitedLine()) that arrive on @p port while Command() runs; an
   * empty one removes it. It runs like a data handler, after it.
   * @param port the port number; @param handler the new handler.
   * @return the results of OnData(). */
  Status OnUnsolicited(int32_t port, LineHandler handler) {
    std::shared_ptr<const LineHandler> shared;
    if (handler)
      shared = std::make_shared<const LineHandler>(std::move(handler));
    return ChangeSlot(port, [&](detail::PortSlot& slot) {
      slot.unsolicited = std::move(shared);
    });
  }

  /** Sets the handler of device states; an empty one removes it.
   * It gets QERNMGR_DEV_STATE_INSERT or QERNMGR_DEV_STATE_PULLOUT on a
   * reader thread (the server's notices) or on the reconnect thread (the
   * connection lost or back); the same calls are allowed from it as from a
   * data handler.
   * @param handler the new handler.
   * @return success, or QERNMGR_ERR_NOT_INIT, QERNMGR_ERR_TABLE_FULL. */
  Status OnDeviceState(StateHandler handler) {
    detail::State& state = detail::GetState();
    bool bRegister = false;
    {
      std::lock_guard<std::mutex> hold(state.mutex);
      state.stateHandler =
          std::make_shared<const StateHandler>(std::move(handler));
      state.stateReported = false;
      bRegister = !state.stateRegistered;
    }
    if (!bRegister) return {};
    Status status = StatusOf(
        QERNMGR_RegisterDeviceStateProcessCallback(&detail::StateTrampoline));
    if (status) return status;
    std::lock_guard<std::mutex> hold(state.mutex);
    state.stateRegistered = true;
    return {};
  }

  /** Runs one AT command: writes @p command followed by "\r" to an open
   * port and collects the answer's lines up to the final result line.
   * The rules (the same in the Python module):
   *   - what is left of an earlier command on the port that timed out is
   *     dropped first, up to its final result or until the port has been
   *     quiet for 100 ms;
   *   - lines are split at CR or LF; empty lines and the command's echo
   *     (before any other line) are dropped;
   *   - unsolicited result codes (IsUnsolicitedLine()) go to the
   *     OnUnsolicited() handler, not into the result;
   *   - the answer ends at a final result (ClassifyFinalLine());
   *   - @p timeout bounds the whole call, the dropping and the write
   *     included.
   * Commands on one port run one at a time; the port's data handler sees
   * every byte. Not from a handler.
   * @param port the port number.
   * @param command the command without its line end, e.g. "AT+CSQ".
   * @param timeout how long the call may take.
   * @return the lines and the final line; CommandResult::error is
   *         QERNMGR_ERR_TIMEOUT without a final line in time, or the result
   *         of the write when the command was not sent. */
  CommandResult Command(
      int32_t port, std::string_view command,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    CommandResult result;
    if (command.empty() || command.size() > 1023) {
      result.error =
          Status(MakeErrorCode(QERNMGR_ERR_PARAM),
                 {QERNMGR_WHY_OTHER, "a command has 1 to 1023 bytes"});
      return result;
    }
    result.error = EnsureRegistered(port);
    if (result.error) return result;
    detail::State& state = detail::GetState();
    std::shared_ptr<detail::CommandGate> commandLock;
    std::shared_ptr<detail::CommandCall> earlier;
    {
      std::lock_guard<std::mutex> hold(state.mutex);
      detail::PortSlot* slot = FindSlot(state, port);
      if (slot == nullptr) {
        result.error = SlotGone();
        return result;
      }
      commandLock = slot->commandLock;
    }
    detail::CommandGate::Pass oneAtATime(*commandLock);
    if (!oneAtATime.Wait(deadline)) {
      result.error = TimedOut(timeout);
      return result;
    }
    {
      std::lock_guard<std::mutex> hold(state.mutex);
      detail::PortSlot* slot = FindSlot(state, port);
      if (slot != nullptr) earlier = slot->call;
    }
    if (earlier) DrainEarlier(*earlier, deadline);
    auto call = std::make_shared<detail::CommandCall>(std::string(command));
    {
      std::lock_guard<std::mutex> hold(state.mutex);
      detail::PortSlot* slot = FindSlot(state, port);
      if (slot == nullptr) {
        result.error = SlotGone();
        return result;
      }
      slot->call = call;
    }
    StartWrite(port, std::string(command) + "\r", call);
    std::unique_lock<std::mutex> hold(call->mutex);
    call->changed.wait_until(hold, deadline, [&] {
      return call->parser.Finished() ||
             (call->written && call->writeResult != QERNMGR_SUCCESS);
    });
    result.lines = call->parser.Lines();
    result.final = call->parser.Final();
    if (call->written && call->writeResult != QERNMGR_SUCCESS) {
      result.error =
          Status(MakeErrorCode(call->writeResult), call->writeFailure);
      result.lines.clear();
      result.final.clear();
    } else if (!call->parser.Finished()) {
      result.error = TimedOut(timeout);
    }
    const bool finished = call->parser.Finished();
    hold.unlock();
    // A finished answer needs no draining; an unfinished one stays attached
    // so that the next command drops its rest.
    if (finished || result.error.code().value() != QERNMGR_ERR_TIMEOUT)
      SetCall(port, nullptr);
    return result;
  }

 private:
  using Clock = std::chrono::steady_clock;

  static Status TimedOut(std::chrono::milliseconds timeout) {
    return Status(
        MakeErrorCode(QERNMGR_ERR_TIMEOUT),
        {QERNMGR_WHY_TIMEOUT,
         "no final result within " + std::to_string(timeout.count()) + " ms"});
  }

  static detail::PortSlot* FindSlot(detail::State& state, int32_t port) {
    for (detail::PortSlot& slot : state.slots) {
      if (slot.port == port) return &slot;
    }
    return nullptr;
  }

  static void SetCall(int32_t port, std::shared_ptr<detail::CommandCall> call) {
    detail::State& state = detail::GetState();
    std::lock_guard<std::mutex> hold(state.mutex);
    detail::PortSlot* slot = FindSlot(state, port);
    if (slot != nullptr) slot->call = std::move(call);
  }

  // Registers the port, changes its slot and returns once what the change
  // replaced can no longer run.
  template <typename Change>
  static Status ChangeSlot(int32_t port, Change change) {
    Status status = EnsureRegistered(port);
    if (status) return status;
    detail::State& state = detail::GetState();
    std::unique_lock<std::mutex> hold(state.mutex);
    detail::PortSlot* slot = FindSlot(state, port);
    if (slot == nullptr) return SlotGone();
    change(*slot);
    WaitForOldHandler(state, hold, *slot);
    return {};
  }

  // The port's slot was given back (by another thread) meanwhile.
  static Status SlotGone() {
    return Status(
        MakeErrorCode(QERNMGR_ERR_FAILED),
        {QERNMGR_WHY_OTHER, "the port's handlers were removed meanwhile"});
  }

  // Waits until no call of the slot that may have taken the replaced
  // handler runs, unless it is this thread's own.
  static void WaitForOldHandler(detail::State& state,
                                std::unique_lock<std::mutex>& hold,
                                detail::PortSlot& slot) {
    const uint64_t generation = ++slot.generation;
    state.handlerDone.wait(hold, [&] {
      return slot.runningGeneration == 0 ||
             slot.runningGeneration > generation ||
             slot.runningThread == std::this_thread::get_id();
    });
  }

  // Drops what the earlier, timed-out command still gets: up to its final
  // result, or until the port is quiet for a while, or the deadline.
  static void DrainEarlier(detail::CommandCall& earlier,
                           Clock::time_point deadline) {
    constexpr auto kQuiet = std::chrono::milliseconds(100);
    std::unique_lock<std::mutex> hold(earlier.mutex);
    for (;;) {
      if (earlier.parser.Finished()) return;
      const auto until = std::min(deadline, Clock::now() + kQuiet);
      if (earlier.changed.wait_until(hold, until) == std::cv_status::timeout)
        return;  // quiet, or the deadline
      if (Clock::now() >= deadline) return;
    }
  }

  // The write runs on its own thread so that the call's time-out also
  // bounds a write whose result is slow; the last Session waits for it.
  static void StartWrite(int32_t port, std::string line,
                         std::shared_ptr<detail::CommandCall> call) {
    detail::State& state = detail::GetState();
    {
      std::lock_guard<std::mutex> hold(state.lifetime);
      ++state.pendingWrites;
    }
    std::thread([port, line = std::move(line), call] {
      const int32_t lResult = QERNMGR_Write(
          port, line.data(), static_cast<int32_t>(line.size()), 0, nullptr);
      Failure failure;
      if (lResult != QERNMGR_SUCCESS) failure = LastFailure();
      {
        std::lock_guard<std::mutex> hold(call->mutex);
        call->written = true;
        call->writeResult = lResult;
        call->writeFailure = std::move(failure);
      }
      call->changed.notify_all();
      detail::State& shared = detail::GetState();
      std::lock_guard<std::mutex> hold(shared.lifetime);
      --shared.pendingWrites;
      shared.writesDone.notify_all();
    }).detach();
  }

  // Removes the port's data handler; a slot with nothing left to serve is
  // given back (its trampoline unregistered, which waits for its running
  // call), so that another port can use it.
  static void RemoveHandler(int32_t port) {
    detail::State& state = detail::GetState();
    std::size_t nSlot = detail::kPortSlots;
    {
      std::unique_lock<std::mutex> hold(state.mutex);
      detail::PortSlot* slot = FindSlot(state, port);
      if (slot == nullptr) return;
      slot->handler.reset();
      if (slot->call || slot->unsolicited || !slot->registered) {
        WaitForOldHandler(state, hold, *slot);
        return;
      }
      nSlot = static_cast<std::size_t>(slot - state.slots.data());
      slot->registered = false;
    }
    QERNMGR_UnRegisterCommDataReadCallback(detail::Trampoline(nSlot), port);
    std::unique_lock<std::mutex> hold(state.mutex);
    detail::PortSlot& slot = state.slots[nSlot];
    WaitForOldHandler(state, hold, slot);
    // Freed unless someone gave the port work again meanwhile.
    if (slot.port == port && !slot.registered && !slot.handler && !slot.call &&
        !slot.unsolicited)
      slot = detail::PortSlot();
  }

  // Gives the port a slot and registers its trampoline once.
  static Status EnsureRegistered(int32_t port) {
    if (port < 0) return StatusOf(QERNMGR_ERR_PARAM);
    detail::State& state = detail::GetState();
    std::size_t nSlot = detail::kPortSlots;
    {
      std::lock_guard<std::mutex> hold(state.mutex);
      detail::PortSlot* slot = FindSlot(state, port);
      if (slot != nullptr && slot->registered) return {};
      if (slot == nullptr) slot = FindSlot(state, -1);
      if (slot == nullptr)
        return Status(MakeErrorCode(QERNMGR_ERR_TABLE_FULL),
                      {QERNMGR_WHY_OTHER,
                       "more than " + std::to_string(detail::kPortSlots) +
                           " ports in use by this process"});
      slot->port = port;
      nSlot = static_cast<std::size_t>(slot - state.slots.data());
    }
    const Status status = StatusOf(
        QERNMGR_RegisterCommDataReadCallback(detail::Trampoline(nSlot), port));
    std::lock_guard<std::mutex> hold(state.mutex);
    if (status) {
      state.slots[nSlot] = detail::PortSlot();
      return status;
    }
    state.slots[nSlot].registered = true;
    return {};
  }
};

}  // namespace qernsmgr

#endif /* QERNSMGR_HPP */
