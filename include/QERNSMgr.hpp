/** @file QERNSMgr.hpp
 * @brief C++17 interface over the C functions of QERNSMgr.h (header only).
 *
 * @code
 * qernsmgr::Session session("/tmp");                // QERNMGR_Init
 * for (const qernsmgr::PortInfo& port : session.Ports())
 *   std::cout << port.port << " " << port.path << "\n";
 * session.Open(2);
 * qernsmgr::CommandResult answer = session.Command(2, "ATI");
 * for (const std::string& line : answer.lines) std::cout << line << "\n";
 * std::cout << answer.final << "\n";                 // "OK"
 * @endcode                                           // ~Session: Release
 *
 * Results are std::error_code values of qernsmgr::ResultCategory():
 * QERNMGR_SUCCESS is the empty error code, every other result keeps its
 * number, and message() gives QERNMGR_ResultText().
 *
 * Handlers (OnData(), OnDeviceState()) run on the library's threads, as
 * the C callbacks do (see QERNSMgr.h): keep them short, hand the data to
 * your own thread, and never end the last Session from one. Command() may
 * not be called from a handler (it waits for data that the handler's own
 * thread would have to deliver).
 */
#ifndef QERNSMGR_HPP
#define QERNSMGR_HPP

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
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

/** One port of the list (QERN_PORT_ITEM with its device's text). */
struct PortInfo {
  std::string device;  ///< the device's text
  std::string path;    ///< the port's text (Linux daemon: the tty path)
  int32_t port = -1;   ///< the number used with the other functions
  bool open = false;   ///< server-defined (Linux daemon: open by a client)
};

/** The answer to Command(). */
struct CommandResult {
  /** Empty when a final result line arrived; QERNMGR_ERR_TIMEOUT when none
   * came in time; the write's result when the command was not sent. */
  std::error_code error;
  /** The answer's lines before the final result, without line ends, empty
   * lines and the command's own echo. */
  std::vector<std::string> lines;
  /** The final result line: "OK", "ERROR", "+CME ERROR: 10", "NO CARRIER",
   * ... (empty on a time-out). */
  std::string final;
  /** @return true for a final "OK" (and no error). */
  bool Ok() const { return !error && final == "OK"; }
};

/** Whether a line ends a modem's answer to a command.
 * @param line one answer line without its line end.
 * @return true for "OK", "ERROR", "NO CARRIER", "BUSY", "NO ANSWER",
 *         "NO DIALTONE" and lines starting with "+CME ERROR:",
 *         "+CMS ERROR:" or "CONNECT". */
inline bool IsFinalResultLine(std::string_view line) {
  static constexpr std::string_view kWhole[] = {
      "OK", "ERROR", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE"};
  static constexpr std::string_view kPrefixes[] = {
      "+CME ERROR:", "+CMS ERROR:", "CONNECT"};
  for (std::string_view whole : kWhole) {
    if (line == whole) return true;
  }
  for (std::string_view prefix : kPrefixes) {
    if (line.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

/** Handler of a port's data: the bytes of one C callback. */
using DataHandler = std::function<void(std::string_view data)>;
/** Handler of device states: QERNMGR_DEV_STATE_INSERT or _PULLOUT. */
using StateHandler = std::function<void(int32_t state)>;

namespace detail {

// Collects a port's bytes into lines for one Command().
struct LineCollector {
  std::mutex mutex;
  std::condition_variable changed;
  std::string pending;  // bytes after the last line end
  std::string echo;     // the command as the device echoes it
  bool echoSeen = false;
  CommandResult result;
  bool done = false;

  void Add(std::string_view data) {
    std::lock_guard<std::mutex> hold(mutex);
    if (done) return;
    pending.append(data.data(), data.size());
    std::size_t end;
    while (!done &&
           (end = pending.find_first_of("\r\n")) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      TakeLine(std::move(line));
    }
    changed.notify_all();
  }

  void TakeLine(std::string line) {
    if (line.empty()) return;
    if (!echoSeen && result.lines.empty() && line == echo) {
      echoSeen = true;
      return;
    }
    if (IsFinalResultLine(line)) {
      result.final = std::move(line);
      done = true;
    } else {
      result.lines.push_back(std::move(line));
    }
  }
};

// What a port's trampoline hands the data to.
struct PortSlot {
  int32_t port = -1;
  bool registered = false;
  std::shared_ptr<const DataHandler> handler;
  std::shared_ptr<LineCollector> collector;
  std::shared_ptr<std::mutex> commandLock = std::make_shared<std::mutex>();
};

// The C API passes no user pointer: one trampoline function per slot.
constexpr std::size_t kPortSlots = 32;

struct State {
  std::mutex mutex;  // never held while calling the library or a handler
  std::array<PortSlot, kPortSlots> slots;
  std::shared_ptr<const StateHandler> stateHandler;
  bool stateRegistered = false;
  int sessions = 0;
};

inline State& GetState() {
  static State s_state;
  return s_state;
}

template <std::size_t kSlot>
void QERNMGR_CALL DataTrampoline(const char* pData, int32_t lLen) {
  State& state = GetState();
  std::shared_ptr<const DataHandler> handler;
  std::shared_ptr<LineCollector> collector;
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    handler = state.slots[kSlot].handler;
    collector = state.slots[kSlot].collector;
  }
  const std::string_view data(pData,
                              lLen > 0 ? static_cast<std::size_t>(lLen) : 0);
  if (collector) collector->Add(data);
  if (handler && *handler) (*handler)(data);
}

inline void QERNMGR_CALL StateTrampoline(int32_t lState) {
  State& state = GetState();
  std::shared_ptr<const StateHandler> handler;
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    handler = state.stateHandler;
  }
  if (handler && *handler) (*handler)(lState);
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

/** A session with the library: QERNMGR_Init() in the constructor,
 * QERNMGR_Release() when the last Session of the process ends. Not
 * copyable. The library is one per process, so several Session objects
 * share it (and its handlers). */
class Session {
 public:
  /** Starts the library (QERNMGR_Init()).
   * @param logDir an existing directory for QERNSMgr.log.
   * @throws std::system_error with the result in ResultCategory() when
   *         QERNMGR_Init() fails (QERNMGR_ERR_PARAM, QERNMGR_ERR_FAILED). */
  explicit Session(const std::string& logDir) {
    const int32_t lResult = QERNMGR_Init(logDir.c_str());
    if (lResult != QERNMGR_SUCCESS) {
      throw std::system_error(MakeErrorCode(lResult), "QERNMGR_Init");
    }
    detail::State& state = detail::GetState();
    std::lock_guard<std::mutex> hold(state.mutex);
    ++state.sessions;
  }

  /** The last Session calls QERNMGR_Release() (which waits for running
   * handlers) and forgets every handler. */
  ~Session() {
    detail::State& state = detail::GetState();
    {
      std::lock_guard<std::mutex> hold(state.mutex);
      if (--state.sessions > 0) return;
    }
    QERNMGR_Release();
    std::lock_guard<std::mutex> hold(state.mutex);
    for (detail::PortSlot& slot : state.slots) slot = detail::PortSlot();
    state.stateHandler.reset();
    state.stateRegistered = false;
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /** The devices' ports (QERNMGR_EnumeratePortInfo(), up to 15 s).
   * @return one PortInfo per port; empty when the server is unreachable.
   * @throws std::system_error with QERNMGR_ERR_FAILED, QERNMGR_ERR_NOT_INIT
   *         or QERNMGR_ERR_TIMEOUT. */
  std::vector<PortInfo> Ports() const {
    std::unique_ptr<QERN_PORT_INFO> info(new QERN_PORT_INFO);
    const int32_t lResult = QERNMGR_EnumeratePortInfo(info.get());
    if (lResult != QERNMGR_SUCCESS) {
      throw std::system_error(MakeErrorCode(lResult),
                              "QERNMGR_EnumeratePortInfo");
    }
    std::vector<PortInfo> ports;
    const int32_t lEntries = Bounded(info->lEntryCount, QERN_PORT_MAX_ENTRIES);
    for (int32_t i = 0; i < lEntries; ++i) {
      const QERN_PORT_ENTRY& entry = info->entries[i];
      const int32_t lItems = Bounded(entry.lItemCount, QERN_PORT_MAX_ITEMS);
      for (int32_t j = 0; j < lItems; ++j) {
        PortInfo port;
        port.device = Text(entry.szEntryText, sizeof entry.szEntryText);
        port.path =
            Text(entry.items[j].szItemText, sizeof entry.items[j].szItemText);
        port.port = entry.items[j].lValue1;
        port.open = entry.items[j].lValue2 != 0;
        ports.push_back(std::move(port));
      }
    }
    return ports;
  }

  /** A port's state (QERNMGR_GetPortState(), up to 3 s).
   * @param port the port number.
   * @return QERNMGR_PORT_FREE, QERNMGR_PORT_NOT_FOUND,
   *         QERNMGR_PORT_UNAVAILABLE, QERNMGR_PORT_STATE_TIMEOUT, or
   *         QERNMGR_ERR_PARAM / QERNMGR_ERR_NOT_INIT. */
  int32_t PortState(int32_t port) const { return QERNMGR_GetPortState(port); }

  /** Opens a port (QERNMGR_Open(), up to 9 s) and makes it ready for
   * Command(). Set data handlers before to miss nothing.
   * @param port the port number.
   * @return empty, or QERNMGR_ERR_PARAM, QERNMGR_ERR_FAILED (refused),
   *         QERNMGR_ERR_NOT_INIT, QERNMGR_ERR_TIMEOUT, QERNMGR_ERR_REQUEST,
   *         QERNMGR_ERR_TABLE_FULL (more than 32 ports in use). */
  std::error_code Open(int32_t port) {
    std::error_code error = EnsureRegistered(port);
    if (error) return error;
    return MakeErrorCode(QERNMGR_Open(port));
  }

  /** Closes a port (QERNMGR_Close(), up to 15 s).
   * @param port the port number.
   * @return empty, or the results of Open() but QERNMGR_ERR_TABLE_FULL. */
  std::error_code Close(int32_t port) {
    return MakeErrorCode(QERNMGR_Close(port));
  }

  /** Writes bytes to an open port as they are (QERNMGR_Write()).
   * @param port the port number.
   * @param data 1 to 1024 bytes.
   * @param timeoutMs travels to the server as the write's time-out (0: its
   *        default of 3000 ms).
   * @return empty, or QERNMGR_ERR_PARAM (also for an empty or too long
   *         @p data), QERNMGR_ERR_FAILED, QERNMGR_ERR_NOT_INIT,
   *         QERNMGR_ERR_REQUEST (not sent or refused). */
  std::error_code Write(int32_t port, std::string_view data,
                        int32_t timeoutMs = 0) {
    if (data.empty() || data.size() > 1024) {
      return MakeErrorCode(QERNMGR_ERR_PARAM);
    }
    return MakeErrorCode(QERNMGR_Write(port, data.data(),
                                       static_cast<int32_t>(data.size()),
                                       timeoutMs, nullptr));
  }

  /** Sets the handler of a port's data; an empty one removes it.
   * The handler runs on a reader thread of the library with the data
   * table's lock held, gets the bytes of one C callback (an answer may come
   * in pieces, several lines in one), and the data is valid only during
   * the call. It may set handlers and call Open(), Close(), Write(); not
   * Command(), and it must not end the last Session.
   * @param port the port number.
   * @param handler the new handler.
   * @return empty, or QERNMGR_ERR_PARAM, QERNMGR_ERR_NOT_INIT,
   *         QERNMGR_ERR_TABLE_FULL (more than 32 ports in use). */
  std::error_code OnData(int32_t port, DataHandler handler) {
    if (port < 0) return MakeErrorCode(QERNMGR_ERR_PARAM);
    std::error_code error = EnsureRegistered(port);
    if (error) return error;
    detail::State& state = detail::GetState();
    std::lock_guard<std::mutex> hold(state.mutex);
    detail::PortSlot* slot = FindSlot(state, port);
    if (slot == nullptr) return MakeErrorCode(QERNMGR_ERR_FAILED);
    slot->handler = std::make_shared<const DataHandler>(std::move(handler));
    return {};
  }

  /** Sets the handler of device states; an empty one removes it.
   * It gets QERNMGR_DEV_STATE_INSERT or QERNMGR_DEV_STATE_PULLOUT on a
   * reader thread (the server's notices) or on the reconnect thread (the
   * connection lost or back); the same calls are allowed from it as from a
   * data handler.
   * @param handler the new handler.
   * @return empty, or QERNMGR_ERR_NOT_INIT, QERNMGR_ERR_TABLE_FULL. */
  std::error_code OnDeviceState(StateHandler handler) {
    detail::State& state = detail::GetState();
    bool bRegister = false;
    {
      std::lock_guard<std::mutex> hold(state.mutex);
      state.stateHandler =
          std::make_shared<const StateHandler>(std::move(handler));
      bRegister = !state.stateRegistered;
    }
    if (!bRegister) return {};
    const int32_t lResult =
        QERNMGR_RegisterDeviceStateProcessCallback(&detail::StateTrampoline);
    if (lResult != QERNMGR_SUCCESS) return MakeErrorCode(lResult);
    std::lock_guard<std::mutex> hold(state.mutex);
    state.stateRegistered = true;
    return {};
  }

  /** Runs one AT command: writes @p command followed by "\r" to an open
   * port and collects the answer's lines up to the final result line (see
   * IsFinalResultLine()). Commands on one port run one at a time; the
   * port's data handler sees the same bytes. Not from a handler.
   * @param port the port number.
   * @param command the command without its line end, e.g. "AT+CSQ".
   * @param timeout how long to wait for the final result line.
   * @return the lines and the final line; CommandResult::error is
   *         QERNMGR_ERR_TIMEOUT without a final line in time, or the result
   *         of Write() when the command was not sent. */
  CommandResult Command(
      int32_t port, std::string_view command,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    CommandResult failed;
    failed.error = EnsureRegistered(port);
    if (failed.error) return failed;
    detail::State& state = detail::GetState();
    std::shared_ptr<std::mutex> commandLock;
    {
      std::lock_guard<std::mutex> hold(state.mutex);
      commandLock = FindSlot(state, port)->commandLock;
    }
    std::lock_guard<std::mutex> oneAtATime(*commandLock);
    auto collector = std::make_shared<detail::LineCollector>();
    collector->echo = std::string(command);
    SetCollector(port, collector);
    const std::string line = std::string(command) + "\r";
    const std::error_code written = Write(port, line);
    CommandResult result;
    {
      std::unique_lock<std::mutex> hold(collector->mutex);
      if (!written) {
        collector->changed.wait_for(hold, timeout,
                                    [&] { return collector->done; });
      }
      collector->done = true;  // later bytes are no longer collected
      result = std::move(collector->result);
    }
    SetCollector(port, nullptr);
    if (written) {
      result.error = written;
    } else if (result.final.empty()) {
      result.error = MakeErrorCode(QERNMGR_ERR_TIMEOUT);
    }
    return result;
  }

 private:
  static int32_t Bounded(int32_t lCount, int32_t lMax) {
    return lCount < 0 ? 0 : (lCount > lMax ? lMax : lCount);
  }

  static std::string Text(const char* pText, std::size_t nMax) {
    std::size_t nLen = 0;
    while (nLen < nMax && pText[nLen] != '\0') ++nLen;
    return std::string(pText, nLen);
  }

  static detail::PortSlot* FindSlot(detail::State& state, int32_t port) {
    for (detail::PortSlot& slot : state.slots) {
      if (slot.port == port) return &slot;
    }
    return nullptr;
  }

  static void SetCollector(int32_t port,
                           std::shared_ptr<detail::LineCollector> collector) {
    detail::State& state = detail::GetState();
    std::lock_guard<std::mutex> hold(state.mutex);
    detail::PortSlot* slot = FindSlot(state, port);
    if (slot != nullptr) slot->collector = std::move(collector);
  }

  // Gives the port a slot and registers its trampoline once.
  static std::error_code EnsureRegistered(int32_t port) {
    if (port < 0) return MakeErrorCode(QERNMGR_ERR_PARAM);
    detail::State& state = detail::GetState();
    std::size_t nSlot = detail::kPortSlots;
    {
      std::lock_guard<std::mutex> hold(state.mutex);
      detail::PortSlot* slot = FindSlot(state, port);
      if (slot != nullptr && slot->registered) return {};
      if (slot == nullptr) slot = FindSlot(state, -1);
      if (slot == nullptr) return MakeErrorCode(QERNMGR_ERR_TABLE_FULL);
      slot->port = port;
      nSlot = static_cast<std::size_t>(slot - state.slots.data());
    }
    const int32_t lResult =
        QERNMGR_RegisterCommDataReadCallback(detail::Trampoline(nSlot), port);
    std::lock_guard<std::mutex> hold(state.mutex);
    if (lResult != QERNMGR_SUCCESS) {
      state.slots[nSlot] = detail::PortSlot();
      return MakeErrorCode(lResult);
    }
    state.slots[nSlot].registered = true;
    return {};
  }
};

}  // namespace qernsmgr

#endif /* QERNSMGR_HPP */
