// monitor: device events and the data of the watched ports, as text lines
// or one JSON object per line, until a signal or a closed output.
#include <QERNSMgr.h>

#include <cstdio>
#include <map>

#include "command_support.h"
#include "commands.h"
#include "json_text.h"
#include "line_splitter.h"
#include "results.h"

namespace qerncli {
namespace {

// A line that stays incomplete this long is printed as it is (a prompt).
constexpr int kPartialLineMs = 200;

// One line of output: text, or the JSON object of the same event.
class MonitorOutput {
 public:
  explicit MonitorOutput(bool json) : m_bJson(json) {}

  // A non-empty jsonFields must begin with a comma and already be encoded JSON, because it is
  // pasted in just before the closing brace. The stamp and event name are encoded here.
  void Event(const std::string& stamp, const std::string& text,
             const std::string& jsonEvent, const std::string& jsonFields = "") {
    if (m_bJson)
      std::printf("%s\"time\":%s,\"event\":%s%s}\n", JsonObjectStart().c_str(),
                  JsonString(stamp).c_str(), JsonString(jsonEvent).c_str(),
                  jsonFields.c_str());
    else
      std::printf("%s %s\n", stamp.c_str(), text.c_str());
  }
  bool Json() const { return m_bJson; }

 private:
  bool m_bJson;
};

std::string PortFields(const PortRow& row) {
  return ",\"port\":" + std::to_string(row.port) +
         ",\"path\":" + JsonString(row.path) +
         ",\"device\":" + JsonString(row.device);
}

// The monitor's view of the ports: the list it saw last, the ports it was
// asked to watch and whether each is open now.
class Monitor {
 public:
  // The list from the probe is the baseline for the first comparison. The map keeps a port given
  // twice only once, and sorts the ports.
  Monitor(Context& context, const std::vector<int32_t>& ports)
      : m_context(context), m_known(context.list), m_out(context.options.json) {
    for (int32_t port : ports) m_open[port] = false;
  }

  // The order is Start, Run, Stop. When Start fails it has already closed the ports it opened, so
  // neither of the others is needed.
  int Start();
  int Run();
  void Stop();

 private:
  void OnData(const qerncli::Event& event);
  void OnDeviceState(const qerncli::Event& event);
  void ReportListChange(const std::string& stamp);
  void ReopenReturned();
  void FlushStaleLines();
  void PrintLine(const std::string& stamp, int32_t port,
                 const std::string& line);

  Context& m_context;
  PortList m_known;
  MonitorOutput m_out;
  std::map<int32_t, bool> m_open;  // watched port -> open now
  // Each port has its own splitter, made at its first data, so that halves of lines from different
  // ports never mix.
  std::map<int32_t, LineSplitter> m_lines;
  std::map<int32_t, Clock::time_point> m_lastData;
};

int Monitor::Start() {
  for (auto& entry : m_open) {
    int code = OpenPort(m_context, entry.first);
    if (code != kExitOk) {
      // Closes just the ports opened so far: an entry is marked open only after its OpenPort
      // succeeded.
      Stop();
      return code;
    }
    entry.second = true;
  }
  // Ports 3 and 1 give "device events and data of port 1, port 3" and the JSON list [1,3]; with no
  // ports the text is "device events" and the list is empty.
  std::string what = "device events", ports;
  for (const auto& entry : m_open) {
    const bool first = entry.first == m_open.begin()->first;
    what += (first ? " and data of port " : ", port ") +
            std::to_string(entry.first);
    ports += (first ? "" : ",") + std::to_string(entry.first);
  }
  m_out.Event(Now(), "monitoring " + what + " (Ctrl-C ends)", "monitoring",
              ",\"ports\":[" + ports + "]");
  std::fflush(stdout);
  return kExitOk;
}

void Monitor::Stop() {
  for (auto& entry : m_open) {
    if (entry.second) ClosePort(m_context, entry.first);
    // Clearing the mark makes a second Stop harmless.
    entry.second = false;
  }
}

void Monitor::PrintLine(const std::string& stamp, int32_t port,
                        const std::string& line) {
  // The text form escapes control bytes for the terminal; the JSON form takes the line as
  // received, since JsonString does its own escaping.
  m_out.Event(
      stamp, "port " + std::to_string(port) + ": " + Printable(line), "data",
      ",\"port\":" + std::to_string(port) + ",\"line\":" + JsonString(line));
}

void Monitor::OnData(const qerncli::Event& event) {
  // Checks that the port is watched, not that it is marked open, so data still queued when a port
  // goes away is printed.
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
    // The time runs from the port's last data, not from the start of the line, so a line that
    // keeps growing is held back. OnData sets m_lastData whenever it touches a splitter, so the
    // entry exists.
    if (Clock::now() - m_lastData[entry.first] < milliseconds(kPartialLineMs))
      continue;
    PrintLine(Now(), entry.first, entry.second.TakePartial());
  }
}

void Monitor::OnDeviceState(const qerncli::Event& event) {
  const std::string stamp = Stamp(event.when);
  m_out.Event(
      stamp, StateWord(event.state),
      event.state == QERNMGR_DEV_STATE_INSERT ? "inserted" : "pulled out");
  std::fflush(stdout);  // the list request below may take its time
  ReportListChange(stamp);
}

// Compares a fresh port list with the last one seen, prints removals before additions, then makes
// the new list the baseline and reopens watched ports.
void Monitor::ReportListChange(const std::string& stamp) {
  PortList now;
  int32_t result = EnumeratePorts(&now);
  if (result != QERNMGR_SUCCESS) {
    // The old baseline is kept, so the next successful listing still reports what changed in
    // between.
    m_out.Event(stamp, "  (port list unavailable: " + ResultText(result) + ")",
                "list unavailable",
                ",\"error\":" + JsonString(ResultText(result)));
    return;
  }
  // An empty list alone may just mean that no device is there, so a port state query tells the two
  // apart.
  if (now.ports.empty() && QERNMGR_GetPortState(0) == QERNMGR_PORT_UNAVAILABLE)
    m_out.Event(stamp, "  (the server is not reachable)", "server unreachable");
  for (const PortRow& row : m_known.ports)
    if (!now.Find(row.port)) {
      m_out.Event(stamp,
                  "  - port " + std::to_string(row.port) + " " +
                      Printable(row.path) + " (" + Printable(row.device) + ")",
                  "port removed", PortFields(row));
      // Marked as not open, so that ReopenReturned tries it once it is listed again and Stop does
      // not close it.
      if (m_open.count(row.port)) m_open[row.port] = false;
    }
  for (const PortRow& row : now.ports)
    if (!m_known.Find(row.port))
      m_out.Event(stamp,
                  "  + port " + std::to_string(row.port) + " " +
                      Printable(row.path) + " (" + Printable(row.device) + ")",
                  "port added", PortFields(row));
  // Both copies are replaced before the reopening, which looks for the returned ports in m_known.
  m_known = now;
  m_context.list = now;
  ReopenReturned();
}

// A watched port whose device came back is opened again.
void Monitor::ReopenReturned() {
  for (auto& entry : m_open) {
    if (entry.second || !m_known.Find(entry.first)) continue;
    const std::string port = std::to_string(entry.first);
    // A result of 0 counts as open. After a failure the mark stays false, so the next successful
    // listing tries again if the port is still there.
    entry.second = !OpenQuietly(m_context, entry.first);
    if (entry.second)
      m_out.Event(Now(), "  port " + port + " opened again", "reopened",
                  ",\"port\":" + port);
    else
      m_out.Event(Now(), "  port " + port + " could not be opened again",
                  "reopen failed", ",\"port\":" + port);
  }
}

int Monitor::Run() {
  while (!StopRequested()) {
    qerncli::Event event;
    // The wait is limited to kPollMs, so that stop requests, stale partial lines and a closed
    // output are noticed even when no event comes.
    if (Events().Pop(&event, kPollMs)) {
      if (event.kind == Event::Kind::kData) OnData(event);
      if (event.kind == Event::Kind::kDeviceState) OnDeviceState(event);
    }
    FlushStaleLines();
    // Returns without the "ended" line, as nobody is left to read it.
    if (OutputGone()) return kExitOk;  // e.g. `| grep -m1 inserted` is done
  }
  m_out.Event(Now(), "monitor ended", "ended");
  return StopExitCode();
}

}  // namespace

int RunMonitor(Context& context, const std::vector<int32_t>& ports) {
  Monitor monitor(context, ports);
  int code = monitor.Start();
  // No Stop is needed here, since a failed Start has cleaned up after itself.
  if (code != kExitOk) return code;
  code = monitor.Run();
  monitor.Stop();
  return code;
}

}  // namespace qerncli
