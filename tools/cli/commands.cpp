#include "commands.h"

#include <QERNSMgr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "console.h"
#include "line_splitter.h"
#include "results.h"

namespace qerncli {

volatile std::sig_atomic_t g_stopRequested = 0;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPollMs = 100;
// A line that stays incomplete this long is printed as it is (a prompt).
constexpr int kPartialLineMs = 200;
// `term` at the end of its input: the device counts as done after this
// much silence.
constexpr int kQuietMs = 500;

int MsLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// "2024-05-01 12:00:00.123" in local time.
std::string Stamp(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  int ms = static_cast<int>(
      std::chrono::duration_cast<milliseconds>(since - seconds).count());
  std::tm local = LocalTime(static_cast<std::time_t>(seconds.count()));
  char text[40];
  size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof(text) - n, ".%03d", ms);
  return text;
}

std::string Now() { return Stamp(std::chrono::system_clock::now()); }

void Error(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "qernsmgr: %s\n", text.c_str());
}

std::string PortName(const Context& context, int32_t port) {
  std::string name = "port " + std::to_string(port);
  const PortRow* row = context.list.Find(port);
  if (row && !row->path.empty()) name += " (" + Printable(row->path) + ")";
  return name;
}

int ReportOpenFailure(Context& context, int32_t port, int32_t result) {
  if (result == QERNMGR_ERR_TIMEOUT) {
    Error("cannot open " + PortName(context, port) + ": " + ResultText(result));
    return kExitTimeout;
  }
  if (result == QERNMGR_ERR_FAILED) {
    // The refusal does not say why: the port's state does.
    if (QERNMGR_GetPortState(port) == QERNMGR_PORT_NOT_FOUND) {
      Error("unknown port " + std::to_string(port) +
            " (qernsmgr list shows the ports)");
      return kExitUnknownPort;
    }
    Error("cannot open " + PortName(context, port) +
          ": the port is busy (open by another client) or the server "
          "refused to open it; the server's log tells why");
    return kExitPortBusy;
  }
  Error("cannot open " + PortName(context, port) + ": " + ResultText(result));
  return kExitFailure;
}

int OpenPort(Context& context, int32_t port) {
  if (context.listKnown && !context.list.Find(port)) {
    Error("unknown port " + std::to_string(port) +
          " (qernsmgr list shows the ports)");
    return kExitUnknownPort;
  }
  // Registered before the open, so that no early answer is missed.
  if (!context.session.Watch(port)) {
    Error("cannot watch more than " + std::to_string(kMaxWatchedPorts) +
          " ports");
    return kExitFailure;
  }
  int32_t result = QERNMGR_Open(port);
  if (result == QERNMGR_SUCCESS) return kExitOk;
  context.session.Unwatch(port);
  return ReportOpenFailure(context, port, result);
}

void ClosePort(Context& context, int32_t port) {
  int32_t result = QERNMGR_Close(port);
  context.session.Unwatch(port);
  if (result != QERNMGR_SUCCESS)
    Error("closing port " + std::to_string(port) + ": " + ResultText(result));
}

// One write of `bytes` to the port; an exit code.
int WriteToPort(int32_t port, const std::string& bytes) {
  int32_t sendResult = 0;
  int32_t result = QERNMGR_Write(
      port, bytes.data(), static_cast<int32_t>(bytes.size()), 0, &sendResult);
  if (result == QERNMGR_SUCCESS) return kExitOk;
  std::string why = "writing to port " + std::to_string(port) +
                    " failed: " + ResultText(result);
  if (sendResult == QERNMGR_ERR_FAILED) {
    Error(why + " (the connection to the server is lost)");
    return kExitNoServer;
  }
  if (sendResult != 0) why += " (reason: " + ResultText(sendResult) + ")";
  Error(why);
  return kExitFailure;
}

const char* StateWord(int32_t state) {
  if (state == QERNMGR_DEV_STATE_INSERT) return "device inserted";
  if (state == QERNMGR_DEV_STATE_PULLOUT) return "device pulled out";
  return "unknown device state";
}

// Waits for the final result of one command, printing the answer lines.
int AwaitFinalResult(Context& context, int32_t port, LineSplitter* lines) {
  auto deadline = Clock::now() + milliseconds(context.options.timeoutMs);
  for (;;) {
    std::string line;
    while (lines->Next(&line)) {
      std::printf("%s\n", Printable(line).c_str());
      FinalResult result = ClassifyLine(line);
      if (result == FinalResult::kSuccess) return kExitOk;
      if (result == FinalResult::kError) return kExitDeviceError;
    }
    std::fflush(stdout);
    if (g_stopRequested) {
      Error("interrupted");
      return kExitFailure;
    }
    if (MsLeft(deadline) == 0) break;
    Event event;
    if (!Events().Pop(&event, std::min(kPollMs, MsLeft(deadline)))) continue;
    if (event.kind == Event::Kind::kData && event.port == port)
      lines->Feed(event.bytes);
    else if (event.kind == Event::Kind::kDeviceState)
      Error(std::string("note: ") + StateWord(event.state));
  }
  if (lines->HasPartial())
    std::printf("%s\n", Printable(lines->TakePartial()).c_str());
  Error("no final result from port " + std::to_string(port) + " within " +
        std::to_string(context.options.timeoutMs) + " ms");
  return kExitTimeout;
}

}  // namespace

int RunList(Context& context) {
  const PortList& list = context.list;
  if (list.rows.empty()) {
    std::printf("no devices\n");
    return kExitOk;
  }
  size_t deviceWidth = 6, pathWidth = 4;
  for (const PortRow& row : list.rows) {
    deviceWidth = std::max(deviceWidth, Printable(row.device).size());
    pathWidth = std::max(pathWidth, Printable(row.path).size());
  }
  const int dw = static_cast<int>(deviceWidth);
  const int pw = static_cast<int>(pathWidth);
  std::printf("%-*s  %6s  %-*s  %s\n", dw, "DEVICE", "PORT", pw, "PATH",
              "STATE");
  for (const PortRow& row : list.rows)
    std::printf("%-*s  %6d  %-*s  %s\n", dw, Printable(row.device).c_str(),
                row.port, pw, Printable(row.path).c_str(),
                row.open ? "open" : "free");
  if (list.entryCount > list.entriesShown)
    std::printf("(%d more devices not listed)\n",
                list.entryCount - list.entriesShown);
  if (list.itemsNotShown > 0)
    std::printf("(%d more ports not listed)\n", list.itemsNotShown);
  return kExitOk;
}

int RunState(Context& context, int32_t port) {
  int32_t state = QERNMGR_GetPortState(port);
  const std::string name = PortName(context, port);
  switch (state) {
    case QERNMGR_PORT_FREE:
      std::printf("%s: free\n", name.c_str());
      return kExitOk;
    case QERNMGR_PORT_NOT_FOUND:
      std::printf("%s: not found\n", name.c_str());
      return kExitUnknownPort;
    case QERNMGR_PORT_UNAVAILABLE:
      std::printf("%s: unavailable (open by a client, or not usable)\n",
                  name.c_str());
      return kExitPortBusy;
    case QERNMGR_PORT_STATE_TIMEOUT:
      Error(name + ": " + ResultText(state));
      return kExitTimeout;
    default:
      Error(name + ": " + ResultText(state));
      return kExitFailure;
  }
}

int RunSend(Context& context, int32_t port) {
  int code = OpenPort(context, port);
  if (code != kExitOk) return code;
  LineSplitter lines;
  const std::vector<std::string>& args = context.options.args;
  for (size_t i = 1; i < args.size() && code == kExitOk; ++i) {
    code = WriteToPort(port, args[i] + "\r");
    if (code == kExitOk) code = AwaitFinalResult(context, port, &lines);
  }
  std::fflush(stdout);
  ClosePort(context, port);
  return code;
}

namespace {

// The monitor's view of the ports: the list it saw last, the ports it was
// asked to watch and whether each is open now.
class Monitor {
 public:
  Monitor(Context& context, const std::vector<int32_t>& ports)
      : m_context(context), m_known(context.list) {
    for (int32_t port : ports) m_open[port] = false;
  }

  int Start();
  void Run();
  void Stop();

 private:
  void OnData(const Event& event);
  void OnDeviceState(const Event& event);
  void ReportListChange(const std::string& stamp);
  void FlushStaleLines();
  void PrintLine(const std::string& stamp, int32_t port,
                 const std::string& line);

  Context& m_context;
  PortList m_known;
  std::map<int32_t, bool> m_open;  // watched port -> open now
  std::map<int32_t, LineSplitter> m_lines;
  std::map<int32_t, Clock::time_point> m_lastData;
};

int Monitor::Start() {
  for (auto& entry : m_open) {
    int code = OpenPort(m_context, entry.first);
    if (code != kExitOk) {
      Stop();
      return code;
    }
    entry.second = true;
  }
  std::string what = "device events";
  for (const auto& entry : m_open)
    what += (entry.first == m_open.begin()->first ? " and data of port "
                                                  : ", port ") +
            std::to_string(entry.first);
  std::printf("%s monitoring %s (Ctrl-C ends)\n", Now().c_str(), what.c_str());
  std::fflush(stdout);
  return kExitOk;
}

void Monitor::Stop() {
  for (auto& entry : m_open) {
    if (entry.second) ClosePort(m_context, entry.first);
    entry.second = false;
  }
}

void Monitor::PrintLine(const std::string& stamp, int32_t port,
                        const std::string& line) {
  std::printf("%s port %d: %s\n", stamp.c_str(), port, Printable(line).c_str());
}

void Monitor::OnData(const Event& event) {
  if (!m_open.count(event.port)) return;
  LineSplitter& lines = m_lines[event.port];
  lines.Feed(event.bytes);
  m_lastData[event.port] = Clock::now();
  std::string line;
  const std::string stamp = Stamp(event.when);
  while (lines.Next(&line)) PrintLine(stamp, event.port, line);
}

void Monitor::FlushStaleLines() {
  for (auto& entry : m_lines) {
    if (!entry.second.HasPartial()) continue;
    if (Clock::now() - m_lastData[entry.first] < milliseconds(kPartialLineMs))
      continue;
    PrintLine(Now(), entry.first, entry.second.TakePartial());
  }
}

void Monitor::OnDeviceState(const Event& event) {
  const std::string stamp = Stamp(event.when);
  std::printf("%s %s\n", stamp.c_str(), StateWord(event.state));
  std::fflush(stdout);  // the list request below may take its time
  ReportListChange(stamp);
}

void Monitor::ReportListChange(const std::string& stamp) {
  PortList now;
  int32_t result = EnumeratePorts(&now);
  if (result != QERNMGR_SUCCESS) {
    std::printf("%s   (port list unavailable: %s)\n", stamp.c_str(),
                ResultText(result).c_str());
    return;
  }
  if (now.rows.empty() && QERNMGR_GetPortState(0) == QERNMGR_PORT_UNAVAILABLE)
    std::printf("%s   (the server is not reachable)\n", stamp.c_str());
  for (const PortRow& row : m_known.rows)
    if (!now.Find(row.port)) {
      std::printf("%s   - port %d %s (%s)\n", stamp.c_str(), row.port,
                  Printable(row.path).c_str(), Printable(row.device).c_str());
      if (m_open.count(row.port)) m_open[row.port] = false;
    }
  for (const PortRow& row : now.rows)
    if (!m_known.Find(row.port))
      std::printf("%s   + port %d %s (%s)\n", stamp.c_str(), row.port,
                  Printable(row.path).c_str(), Printable(row.device).c_str());
  m_known = now;
  m_context.list = now;
  // A watched port whose device came back is opened again.
  for (auto& entry : m_open) {
    if (entry.second || !now.Find(entry.first)) continue;
    if (!m_context.session.Watch(entry.first)) continue;
    if (QERNMGR_Open(entry.first) == QERNMGR_SUCCESS) {
      entry.second = true;
      std::printf("%s   port %d opened again\n", Now().c_str(), entry.first);
    } else {
      std::printf("%s   port %d could not be opened again\n", Now().c_str(),
                  entry.first);
    }
  }
}

void Monitor::Run() {
  while (!g_stopRequested) {
    Event event;
    if (Events().Pop(&event, kPollMs)) {
      if (event.kind == Event::Kind::kData) OnData(event);
      if (event.kind == Event::Kind::kDeviceState) OnDeviceState(event);
    }
    FlushStaleLines();
    std::fflush(stdout);
  }
  std::printf("%s monitor ended\n", Now().c_str());
}

}  // namespace

int RunMonitor(Context& context, const std::vector<int32_t>& ports) {
  Monitor monitor(context, ports);
  int code = monitor.Start();
  if (code != kExitOk) return code;
  monitor.Run();
  monitor.Stop();
  return kExitOk;
}

namespace {

// Reads standard input on its own thread and queues it line by line.
class InputReader {
 public:
  void Start() {
    m_thread = std::thread([this] { Loop(); });
  }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Loop() {
    std::string pending;
    char buffer[512];
    while (!m_bStop) {
      int n = ReadStdin(buffer, sizeof(buffer), kPollMs);
      if (n < 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        Push(Event::Kind::kInput, pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
    if (m_bStop) return;
    if (!pending.empty()) Push(Event::Kind::kInput, pending);
    Push(Event::Kind::kInputEnd, "");
  }
  void Push(Event::Kind kind, std::string text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    Event event;
    event.kind = kind;
    event.bytes = std::move(text);
    event.when = std::chrono::system_clock::now();
    Events().Push(std::move(event));
  }

  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// Device output for a terminal: line ends as LF, other control bytes shown.
std::string TerminalText(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\r') continue;
    out += (c == '\n') ? std::string(1, c) : Printable(std::string(1, c));
  }
  return out;
}

}  // namespace

int RunTerm(Context& context, int32_t port) {
  int code = OpenPort(context, port);
  if (code != kExitOk) return code;
  std::fprintf(stderr,
               "qernsmgr: connected to %s; type AT commands, Ctrl-C ends\n",
               PortName(context, port).c_str());
  InputReader reader;
  reader.Start();
  bool inputEnded = false;
  Clock::time_point endBy{}, lastData = Clock::now();
  while (!g_stopRequested && code == kExitOk) {
    Event event;
    if (Events().Pop(&event, kPollMs)) {
      if (event.kind == Event::Kind::kData && event.port == port) {
        std::fputs(TerminalText(event.bytes).c_str(), stdout);
        std::fflush(stdout);
        lastData = Clock::now();
      } else if (event.kind == Event::Kind::kInput) {
        if (event.bytes.size() > kMaxCommandLength)
          Error("line too long, not sent");
        else
          code = WriteToPort(port, event.bytes + "\r");
        lastData = Clock::now();
      } else if (event.kind == Event::Kind::kInputEnd) {
        inputEnded = true;
        endBy = Clock::now() + milliseconds(context.options.timeoutMs);
      } else if (event.kind == Event::Kind::kDeviceState) {
        Error(std::string("note: ") + StateWord(event.state));
      }
    }
    if (inputEnded && (Clock::now() - lastData >= milliseconds(kQuietMs) ||
                       Clock::now() >= endBy))
      break;
  }
  reader.Stop();
  std::fflush(stdout);
  ClosePort(context, port);
  return code;
}

}  // namespace qerncli
