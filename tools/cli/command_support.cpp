/*
 * Turns the results of the port library into messages on standard error and exit codes, and
 * supplies the steps that commands run around a port. Opening starts a watch on the port before
 * the open call and closing ends it, so each successful OpenPort needs a later ClosePort. Data
 * from watched ports comes through one shared event queue, where DropPendingData can discard stale
 * bytes before a command writes. The port list in Context gives messages their paths and holders,
 * and a refused open may replace it with a fresher one. A stop signal is just a flag that loops
 * have to poll.
 */
#include "command_support.h"

#include <QERNSMgr.h>

#include <algorithm>
#include <cstdio>
#include <deque>

#include "console.h"
#include "line_splitter.h"
#include "results.h"

namespace qerncli {

// Holds the signal's number, 0 until one came; volatile sig_atomic_t is the type a signal handler
// may write.
volatile std::sig_atomic_t g_stopRequested = 0;

int MsLeft(Clock::time_point deadline) {
  // The cast truncates, so 0.9 ms left counts as 0 and a loop testing for 0 ends slightly early.
  auto left =
      std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string Stamp(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  int ms = static_cast<int>(
      std::chrono::duration_cast<milliseconds>(since - seconds).count());
  std::tm local = LocalTime(static_cast<std::time_t>(seconds.count()));
  char text[40];
  size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  // Written at offset n, over strftime's terminator, so the milliseconds join the seconds
  // directly.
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

std::string UseExplanation(const PortRow& row) {
  if (row.use == qernsmgr::kPortOpenByClient)
    return "open by a client of the server";
  if (!row.HeldByProgram()) return UseWord(row.use);
  // A port can be known as held without a known holder; a pid of 0 or less marks that case.
  if (row.holderPid <= 0) return "held by another program";
  return "held by " + Printable(row.holderName) + " (pid " +
         std::to_string(row.holderPid) + ")";
}

const char* StateWord(int32_t state) {
  if (state == QERNMGR_DEV_STATE_INSERT) return "device inserted";
  if (state == QERNMGR_DEV_STATE_PULLOUT) return "device pulled out";
  return "unknown device state";
}

namespace {

std::string UnknownPort(int32_t port) {
  return "unknown port " + std::to_string(port) +
         " (qernsmgr list shows the ports)";
}

// Why the server refused: the list (asked again, it may have changed)
// names a holder where the server knows one; the server's answer follows.
std::string RefusalReason(Context& context, int32_t port,
                          const qernsmgr::Status& status) {
  // The new list replaces the old one only if it was fetched and still has the port; otherwise the
  // older row keeps serving the message.
  PortList now;
  if (EnumeratePorts(&now) == QERNMGR_SUCCESS && now.Find(port))
    context.list = now;
  const PortRow* row = context.list.Find(port);
  std::string reason =
      row && !row->Free()
          ? "the port is busy: " + UseExplanation(*row)
          : std::string("the port is busy or the server refused to open it");
  if (!status.text().empty())
    reason += " (the server: " + Printable(status.text()) + ")";
  return reason;
}

int ReportOpenFailure(Context& context, int32_t port,
                      const qernsmgr::Status& status) {
  // Built first, as a copy, because RefusalReason may replace the list the path comes from.
  const std::string name = PortName(context, port);
  switch (status.cause()) {
    case QERNMGR_WHY_NO_SUCH_PORT:
      Error(UnknownPort(port));
      return kExitUnknownPort;
    case QERNMGR_WHY_HELD_BY_PROGRAM:
    case QERNMGR_WHY_OPEN_BY_CLIENT:
    case QERNMGR_WHY_REFUSED:
      Error("cannot open " + name + ": " +
            RefusalReason(context, port, status));
      return kExitPortBusy;
    case QERNMGR_WHY_NO_SERVER:
      Error("cannot open " + name + ": no server: " + Printable(status.text()));
      return kExitNoServer;
    default:
      break;
  }
  // Causes without a case of their own are described by the result code, and a timeout among them
  // keeps its own exit code.
  std::string why = ResultText(status.code().value());
  if (!status.text().empty()) why += " (" + Printable(status.text()) + ")";
  Error("cannot open " + name + ": " + why);
  return status.code().value() == QERNMGR_ERR_TIMEOUT ? kExitTimeout
                                                      : kExitFailure;
}

}  // namespace

qernsmgr::Status OpenQuietly(Context& context, int32_t port) {
  // Watched before the open, so that no early answer is missed.
  if (!context.session.Watch(port))
    return qernsmgr::Status(qernsmgr::MakeErrorCode(QERNMGR_ERR_TABLE_FULL));
  qernsmgr::Status status = context.session.Open(port);
  // A Status that tests true is a failure; the watch is then undone so that it does not use up one
  // of the limited places.
  if (status) context.session.Unwatch(port);
  return status;
}

int OpenPort(Context& context, int32_t port) {
  // Without a known list the check is skipped and the answer to the open decides.
  if (context.listKnown && !context.list.Find(port)) {
    Error(UnknownPort(port));
    return kExitUnknownPort;
  }
  const qernsmgr::Status status = OpenQuietly(context, port);
  if (!status) return kExitOk;
  // OpenQuietly returns this code when the watch itself found no place, before any open was tried.
  if (status.code().value() == QERNMGR_ERR_TABLE_FULL) {
    Error("cannot watch more than " + std::to_string(kMaxWatchedPorts) +
          " ports");
    return kExitFailure;
  }
  return ReportOpenFailure(context, port, status);
}

void ClosePort(Context& context, int32_t port) {
  const qernsmgr::Status status = qernsmgr::StatusOf(QERNMGR_Close(port));
  // The watch ends even when the close failed; a failure is only printed and does not change the
  // command's exit code.
  context.session.Unwatch(port);
  if (status)
    Error("closing port " + std::to_string(port) + ": " +
          ResultText(status.code().value()) +
          (status.text().empty() ? "" : " (" + Printable(status.text()) + ")"));
}

int WriteToPort(int32_t port, const std::string& bytes) {
  int32_t sendResult = 0;
  int32_t result = QERNMGR_Write(
      port, bytes.data(), static_cast<int32_t>(bytes.size()), 0, &sendResult);
  if (result == QERNMGR_SUCCESS) return kExitOk;
  const qernsmgr::Failure failure = qernsmgr::LastFailure();
  std::string why = "writing to port " + std::to_string(port) +
                    " failed: " + ResultText(result);
  // The second result tells a lost connection from a failed write, which gives a different exit
  // code.
  if (sendResult == QERNMGR_ERR_FAILED) {
    Error(why + " (the connection to the server is lost)");
    return kExitNoServer;
  }
  if (sendResult != 0) why += " (reason: " + ResultText(sendResult) + ")";
  if (!failure.text.empty()) why += " (" + Printable(failure.text) + ")";
  Error(why);
  return kExitFailure;
}

// Each dropped data event restarts the quiet time: with 100 ms, data after 60 ms moves the end to
// 160 ms. Other events do not extend it. With both times 0 the call takes what is queued and does
// not wait.
void DropPendingData(const std::vector<int32_t>& ports, int quietMs,
                     int limitMs) {
  std::deque<Event> kept;
  // Past the limit only what is queued already is taken.
  const auto limit = Clock::now() + milliseconds(limitMs);
  auto quietUntil = Clock::now() + milliseconds(quietMs);
  for (;;) {
    int wait = std::min(MsLeft(quietUntil), MsLeft(limit));
    Event event;
    if (!Events().Pop(&event, wait)) break;
    if (event.kind == Event::Kind::kData &&
        std::find(ports.begin(), ports.end(), event.port) != ports.end())
      quietUntil = Clock::now() + milliseconds(quietMs);
    else
      kept.push_back(std::move(event));
  }
  // Put back in their arrival order, ahead of anything newer.
  Events().PushFront(std::move(kept));
}

bool StopRequested() { return g_stopRequested != 0; }

// SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143.
int StopExitCode() { return 128 + static_cast<int>(g_stopRequested); }

bool OutputGone() {
  // The flush makes a write error show now that buffering would otherwise hide until later.
  return std::ferror(stdout) || std::fflush(stdout) != 0 || OutputClosed();
}

}  // namespace qerncli
