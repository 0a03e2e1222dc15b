// list, state, send and probe.
#include "commands.h"

#include <QERNSMgr.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "command_support.h"
#include "json_text.h"
#include "line_splitter.h"
#include "results.h"

namespace qerncli {
namespace {

// A final result that came before the command's echo is taken as the
// answer of a device that does not echo once this long passes without the
// echo.
constexpr int kEchoGraceMs = 300;
// Before the first command: what the device still sends from earlier is
// dropped until it has been quiet this long (at most kSettleLimitMs).
constexpr int kSettleQuietMs = 100;
// Bounds the wait for a chatty device: data every 50 ms would restart the 100 ms quiet time
// without end.
constexpr int kSettleLimitMs = 1000;

// An empty result means that no holder is known, and StateText then leaves out the brackets.
std::string HolderText(const PortRow& row) {
  if (row.holderPid <= 0) return "";
  return Printable(row.holderName) + ", pid " + std::to_string(row.holderPid);
}

std::string StateText(const PortRow& row) {
  std::string text = UseWord(row.use);
  std::string holder = HolderText(row);
  return holder.empty() ? text : text + " (" + holder + ")";
}

// The text must end with the object's closing brace, because PrintProbe removes that last
// character to append its own members. An unknown interface or holder becomes null, so the keys
// are the same for every port.
std::string JsonRow(const PortRow& row) {
  std::string out =
      "{\"device\":" + JsonString(row.device) +
      ",\"port\":" + std::to_string(row.port) +
      ",\"path\":" + JsonString(row.path) + ",\"interface\":" +
      (row.interfaceNumber.empty() ? std::string("null")
                                   : JsonString(row.interfaceNumber)) +
      ",\"state\":" + JsonString(UseWord(row.use)) + ",\"holder\":";
  if (row.holderPid > 0)
    out += "{\"pid\":" + std::to_string(row.holderPid) +
           ",\"name\":" + JsonString(row.holderName) + "}";
  else
    out += "null";
  return out + "}";
}

std::string JsonCount(int32_t devices, int32_t ports) {
  return "{\"devices\":" + std::to_string(devices) +
         ",\"ports\":" + std::to_string(ports) + "}";
}

int PrintListJson(const PortList& list) {
  // JsonObjectStart leaves the object open so that members can follow; the matching brace is in
  // the final printf.
  std::string out = JsonObjectStart() + "\"ports\":[";
  for (size_t i = 0; i < list.ports.size(); ++i)
    out += (i ? "," : "") + JsonRow(list.ports[i]);
  out += "],\"cut\":";
  out += list.cut ? JsonCount(list.cutDevices, list.cutPorts) : "null";
  // Counted apart from the cut: 12 entries with 10 shown give 2 devices here, whether or not the
  // server cut its answer.
  out += ",\"not_listed\":" +
         JsonCount(list.entryCount - list.entriesShown, list.itemsNotShown);
  std::printf("%s}\n", out.c_str());
  return kExitOk;
}

void PrintListNotes(const PortList& list) {
  if (list.cut)
    std::printf(
        "(the list is cut: the server left out %d devices with %d ports, "
        "more than fit in one answer)\n",
        list.cutDevices, list.cutPorts);
  if (list.entryCount > list.entriesShown)
    std::printf("(%d more devices not listed)\n",
                list.entryCount - list.entriesShown);
  if (list.itemsNotShown > 0)
    std::printf("(%d more ports not listed)\n", list.itemsNotShown);
}

}  // namespace

int RunList(Context& context) {
  const PortList& list = context.list;
  if (context.options.json) return PrintListJson(list);
  if (list.ports.empty()) {
    std::printf("no devices\n");
    PrintListNotes(list);
    return kExitOk;
  }
  // The widths start at the lengths of the headings DEVICE and PATH, and are measured on the
  // Printable text because that is what gets printed.
  size_t deviceWidth = 6, pathWidth = 4;
  for (const PortRow& row : list.ports) {
    deviceWidth = std::max(deviceWidth, Printable(row.device).size());
    pathWidth = std::max(pathWidth, Printable(row.path).size());
  }
  // The * in a printf format takes an int, so a size_t must not be passed there.
  const int dw = static_cast<int>(deviceWidth);
  const int pw = static_cast<int>(pathWidth);
  std::printf("%-*s  %6s  %-2s  %-*s  %s\n", dw, "DEVICE", "PORT", "IF", pw,
              "PATH", "STATE");
  for (const PortRow& row : list.ports)
    std::printf("%-*s  %6d  %-2s  %-*s  %s\n", dw,
                Printable(row.device).c_str(), row.port,
                row.interfaceNumber.empty() ? "-" : row.interfaceNumber.c_str(),
                pw, Printable(row.path).c_str(), StateText(row).c_str());
  PrintListNotes(list);
  return kExitOk;
}

int RunState(Context& context, int32_t port) {
  int32_t state = QERNMGR_GetPortState(port);
  // Taken before the list is asked for again, so that it describes the state call.
  const qernsmgr::Failure failure = qernsmgr::LastFailure();
  // The server looks for a holder when asked for the state: its list, asked
  // again, then names the holder it found.
  PortList now;
  if (state == QERNMGR_PORT_UNAVAILABLE &&
      EnumeratePorts(&now) == QERNMGR_SUCCESS && now.Find(port))
    context.list = now;
  const std::string name = PortName(context, port);
  const PortRow* row = context.list.Find(port);
  // Stays null for any state other than the three below; those are reported as errors without
  // normal output, even with --json.
  const char* word = nullptr;
  int code = kExitFailure;
  if (state == QERNMGR_PORT_FREE) word = "free", code = kExitOk;
  if (state == QERNMGR_PORT_NOT_FOUND)
    word = "not found", code = kExitUnknownPort;
  if (state == QERNMGR_PORT_UNAVAILABLE)
    word = "unavailable", code = kExitPortBusy;
  if (!word) {
    Error(name + ": " + ResultText(state) +
          (failure.text.empty() ? "" : " (" + Printable(failure.text) + ")"));
    return state == QERNMGR_PORT_STATE_TIMEOUT ? kExitTimeout : kExitFailure;
  }
  // The "code" member is the raw state number, not the exit code, and "use" holds the whole row of
  // the list or null.
  if (context.options.json) {
    std::printf(
        "%s\"port\":%d,\"path\":%s,\"state\":%s,\"code\":%d,\"use\":%s}\n",
        JsonObjectStart().c_str(), port,
        row ? JsonString(row->path).c_str() : "null", JsonString(word).c_str(),
        state, row ? JsonRow(*row).c_str() : "null");
    return code;
  }
  std::string why;
  // The list may lack the port or show it as free although the state call says unavailable; the
  // general wording covers both.
  if (code == kExitPortBusy)
    why = row && !row->Free() ? " (" + UseExplanation(*row) + ")"
                              : " (open by a client, or not usable)";
  std::printf("%s: %s%s\n", name.c_str(), word, why.c_str());
  return code;
}

namespace {

// Whether the device echoes commands, as far as its answers showed it.
enum class Echo { kUnknown, kOn, kOff };

// The answer to one command.
struct Answer {
  std::string command;
  // Includes the echo, when one was seen, and the final result line itself.
  std::vector<std::string> lines;
  std::string result;  // the final result line, "" when none came
  int code = kExitOk;
};

// Besides changing case this trims blanks and tabs at both ends, so an echo with stray spaces
// still matches its command. Text of blanks alone becomes "". The cast to unsigned char is needed
// because toupper is undefined for negative char values other than EOF.
std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t begin = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t");
  return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

// True when `command` may switch the echo (ATE0, ATE1, ATZ, AT&F).
bool MayChangeEcho(const std::string& command) {
  // A deliberately broad search: any Z counts, even inside a longer command. A wrong yes costs
  // little, since the echo is merely unknown again and the next command may have to wait out
  // kEchoGraceMs.
  const std::string text = Upper(command);
  return text.find("E0") != std::string::npos ||
         text.find("E1") != std::string::npos ||
         text.find('Z') != std::string::npos ||
         text.find("&F") != std::string::npos;
}

// Collects the answer to one command written to `port`. Lines before the
// command's echo are from earlier (a late answer, an unsolicited result)
// and are dropped while the device echoes; a device that does not echo is
// recognised by a final result that stays alone for kEchoGraceMs.
class AnswerReader {
 public:
  // The splitter and the echo state belong to the caller and must outlive the reader. A reader
  // serves one command, while the echo state carries what was learned on to the next reader.
  AnswerReader(int32_t port, LineSplitter* lines, Echo* echo)
      : m_port(port), m_lines(lines), m_echo(echo) {}

  void Await(int timeoutMs, Answer* answer);

 private:
  // True once the final result is known.
  bool TakeLine(const std::string& line, Answer* answer);
  void Finish(Answer* answer, size_t lineCount, const std::string& result,
              qernsmgr::FinalResult kind);

  int32_t m_port;
  LineSplitter* m_lines;
  Echo* m_echo;
  bool m_bEchoSeen = false;
  // A candidate is a final result that came while it was still unknown whether the device echoes.
  // It becomes the answer unless the echo follows in time.
  bool m_bHasCandidate = false;
  // The number of lines up to and including the candidate, so that lines arriving during the grace
  // time can be cut off again.
  size_t m_candidateLines = 0;
  std::string m_candidate;
  qernsmgr::FinalResult m_candidateKind = qernsmgr::FinalResult::kNone;
  Clock::time_point m_candidateAt;
};

void AnswerReader::Finish(Answer* answer, size_t lineCount,
                          const std::string& result,
                          qernsmgr::FinalResult kind) {
  // Cuts lines that came after an accepted candidate; when TakeLine finishes directly, the count
  // is the full size and nothing is lost.
  answer->lines.resize(lineCount);
  answer->result = result;
  // Afterwards the echo state is set for the next command: on or off as this answer showed, or
  // unknown if the command may have switched it.
  answer->code =
      kind == qernsmgr::FinalResult::kSuccess ? kExitOk : kExitDeviceError;
  *m_echo = MayChangeEcho(answer->command) ? Echo::kUnknown
            : m_bEchoSeen                  ? Echo::kOn
                                           : Echo::kOff;
}

bool AnswerReader::TakeLine(const std::string& line, Answer* answer) {
  // Only the first match counts as the echo; a later line equal to the command is ordinary answer
  // text.
  if (!m_bEchoSeen && Upper(line) == Upper(answer->command)) {
    // Everything before the echo came before the command.
    m_bEchoSeen = true;
    // A result seen before the echo belonged to something earlier. For the lines "OK", "ATI", "OK"
    // the first OK is dropped here and the second one ends the answer.
    m_bHasCandidate = false;
    answer->lines.assign(1, line);
    return false;
  }
  answer->lines.push_back(line);
  // The header's rules: an unsolicited code (RING, +CREG: ..., NO CARRIER
  // outside a call) is shown but ends nothing.
  const qernsmgr::FinalResult kind =
      qernsmgr::IsUnsolicitedLine(line, answer->command)
          ? qernsmgr::FinalResult::kNone
          : qernsmgr::ClassifyFinalLine(line);
  if (kind == qernsmgr::FinalResult::kNone) return false;
  // With the echo already seen, or known to be off, there is nothing more to wait for and the
  // final result ends the answer at once.
  if (m_bEchoSeen || *m_echo == Echo::kOff) {
    Finish(answer, answer->lines.size(), line, kind);
    return true;
  }
  // The device is known to echo but has not done so yet, so this result and all lines before it
  // are stale.
  if (*m_echo == Echo::kOn) {
    answer->lines.clear();  // an earlier command's result
    return false;
  }
  // Only the first final result becomes the candidate. Later ones neither replace it nor restart
  // its grace time, so the wait stays bounded.
  if (!m_bHasCandidate) {
    m_bHasCandidate = true;
    m_candidateLines = answer->lines.size();
    m_candidate = line;
    m_candidateKind = kind;
    m_candidateAt = Clock::now();
  }
  return false;
}

// Each round first uses up the complete lines already received, then checks the candidate and the
// deadline, and only then waits for new events. An answer that has arrived in full therefore wins
// over a timeout or a stop signal noticed in the same round.
void AnswerReader::Await(int timeoutMs, Answer* answer) {
  const auto deadline = Clock::now() + milliseconds(timeoutMs);
  for (;;) {
    std::string line;
    while (m_lines->Next(&line))
      if (TakeLine(line, answer)) return;
    const bool graceOver = m_bHasCandidate && Clock::now() - m_candidateAt >=
                                                  milliseconds(kEchoGraceMs);
    // At the deadline a candidate is accepted even if its grace time is not over. With a timeout
    // of 200 ms, a lone OK after 50 ms is taken at 200 ms rather than reported as a timeout.
    if (graceOver || (m_bHasCandidate && MsLeft(deadline) == 0)) {
      Finish(answer, m_candidateLines, m_candidate, m_candidateKind);
      return;
    }
    if (StopRequested() || MsLeft(deadline) == 0) break;
    // Waits are kept to kPollMs so that a stop signal is noticed soon, even when no event arrives.
    int wait = std::min(kPollMs, MsLeft(deadline));
    if (m_bHasCandidate) wait = std::min(wait, kEchoGraceMs / 3);
    Event event;
    if (!Events().Pop(&event, wait)) continue;
    if (event.kind == Event::Kind::kData && event.port == m_port)
      m_lines->Feed(event.bytes);
    else if (event.kind == Event::Kind::kDeviceState)
      Error(std::string("note: ") + StateWord(event.state));
  }
  // Text without a line end, such as a prompt, never came out of Next; it is added so that the
  // user sees what the device sent last.
  if (m_lines->HasPartial()) answer->lines.push_back(m_lines->TakePartial());
  answer->code = StopRequested() ? StopExitCode() : kExitTimeout;
}

std::string JsonLines(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (size_t i = 0; i < lines.size(); ++i)
    out += (i ? "," : "") + JsonString(lines[i]);
  return out + "]";
}

// An answer cut short by a signal has an exit code of 128 or more and falls through to "failed".
const char* Outcome(int code) {
  if (code == kExitOk) return "ok";
  if (code == kExitDeviceError) return "error";
  if (code == kExitTimeout) return "timeout";
  return "failed";
}

// Commands after the first failure have no entry, nor does one whose write failed; in that case
// only "exit" shows the failure.
void PrintSendJson(const Context& context, int32_t port,
                   const std::vector<Answer>& answers, int code) {
  const PortRow* row = context.list.Find(port);
  std::string out =
      JsonObjectStart() + "\"port\":" + std::to_string(port) +
      ",\"path\":" + (row ? JsonString(row->path) : std::string("null")) +
      ",\"commands\":[";
  for (size_t i = 0; i < answers.size(); ++i) {
    const Answer& answer = answers[i];
    out += std::string(i ? "," : "") +
           "{\"command\":" + JsonString(answer.command) +
           ",\"lines\":" + JsonLines(answer.lines) + ",\"result\":" +
           (answer.result.empty() ? std::string("null")
                                  : JsonString(answer.result)) +
           ",\"outcome\":" + JsonString(Outcome(answer.code)) + "}";
  }
  std::printf("%s],\"exit\":%d}\n", out.c_str(), code);
}

}  // namespace

// Sends the arguments from index 1 on, one at a time, and stops at the first that does not end in
// success. Once the port is open, all paths lead through the ClosePort at the end.
int RunSend(Context& context, int32_t port) {
  int code = OpenPort(context, port);
  if (code != kExitOk) return code;
  const int timeoutMs = context.options.TimeoutMs();
  LineSplitter lines;
  // Lives across the loop, so only commands sent while the echo is unknown may need the grace
  // time.
  Echo echo = Echo::kUnknown;
  std::vector<Answer> answers;
  DropPendingData({port}, kSettleQuietMs, kSettleLimitMs);
  const std::vector<std::string>& args = context.options.args;
  for (size_t i = 1; i < args.size() && code == kExitOk; ++i) {
    // What is still pending belongs to no command of ours.
    DropPendingData({port}, 0, 0);
    // A fresh splitter keeps an unfinished line of the last answer from being joined to the first
    // line of this one.
    lines = LineSplitter();
    Answer answer;
    answer.command = args[i];
    // The carriage return ends the command line for the device.
    code = WriteToPort(port, args[i] + "\r");
    // The answer is not recorded, but the JSON output and the close after the loop still happen.
    if (code != kExitOk) break;
    AnswerReader(port, &lines, &echo).Await(timeoutMs, &answer);
    code = answer.code;
    // Lines are printed once the command has ended, not while they arrive, because until then some
    // may still be dropped as stale.
    if (!context.options.json)
      for (const std::string& line : answer.lines)
        std::printf("%s\n", Printable(line).c_str());
    answers.push_back(std::move(answer));
    if (code == kExitTimeout)
      Error("no final result from port " + std::to_string(port) + " within " +
            std::to_string(timeoutMs) + " ms");
    else if (StopRequested())
      Error("interrupted");
  }
  if (context.options.json) PrintSendJson(context, port, answers, code);
  std::fflush(stdout);
  ClosePort(context, port);
  return code;
}

namespace {

// One port's part in a probe.
struct ProbeRow {
  PortRow row;
  // Empty means undecided: such a port is still to be probed, or its answer is awaited.
  std::string status;  // answers, silent, busy, open, refused
  std::string answer;  // the final result line of an answering port
  // Tells whether the port must be closed; it stays true when the write failed after a successful
  // open.
  bool opened = false;
  // One splitter for each port, as the bytes of several ports arrive interleaved in the same
  // queue.
  LineSplitter lines;
};

// All ports of the batch are opened before any is written to, so they share one settling time
// instead of each waiting for its own. A port that cannot be opened gets its status here and takes
// no further part.
void OpenForProbe(Context& context, std::vector<ProbeRow*>& batch) {
  std::vector<int32_t> ports;
  for (ProbeRow* probe : batch) {
    const qernsmgr::Status status = OpenQuietly(context, probe->row.port);
    probe->opened = !status;
    if (probe->opened)
      ports.push_back(probe->row.port);
    else
      probe->status = status.cause() == QERNMGR_WHY_HELD_BY_PROGRAM ||
                              status.cause() == QERNMGR_WHY_OPEN_BY_CLIENT ||
                              status.cause() == QERNMGR_WHY_REFUSED
                          ? "busy"
                          : "refused";
  }
  DropPendingData(ports, kSettleQuietMs, kSettleLimitMs);
  for (ProbeRow* probe : batch)
    if (probe->opened && WriteToPort(probe->row.port, "AT\r") != kExitOk)
      probe->status = "refused";
}

// One deadline covers the whole batch: ten silent ports at 1000 ms take about one second together,
// not ten. The loop ends early once every port has answered.
void CollectProbeAnswers(std::vector<ProbeRow*>& batch, int timeoutMs) {
  std::map<int32_t, ProbeRow*> waiting;
  for (ProbeRow* probe : batch)
    if (probe->opened && probe->status.empty())
      waiting[probe->row.port] = probe;
  const auto deadline = Clock::now() + milliseconds(timeoutMs);
  while (!waiting.empty() && MsLeft(deadline) > 0 && !StopRequested()) {
    Event event;
    if (!Events().Pop(&event, std::min(kPollMs, MsLeft(deadline)))) continue;
    auto found = waiting.find(event.port);
    // Events of other kinds, and data from ports that have already answered, are taken from the
    // queue and discarded.
    if (event.kind != Event::Kind::kData || found == waiting.end()) continue;
    ProbeRow* probe = found->second;
    probe->lines.Feed(event.bytes);
    std::string line;
    while (probe->lines.Next(&line)) {
      // Any final result counts as an answer, without a check for success; other lines, such as
      // the echo of AT, are passed over.
      if (qernsmgr::IsUnsolicitedLine(line, "AT") ||
          !qernsmgr::IsFinalResultLine(line))
        continue;
      probe->status = "answers";
      probe->answer = line;
      // The erase makes `found` invalid, so the loop over the lines must be left at once. The row
      // itself lives in the caller's vector and is not affected.
      waiting.erase(found);
      break;
    }
  }
}

void ProbeBatch(Context& context, std::vector<ProbeRow*> batch, int timeoutMs) {
  OpenForProbe(context, batch);
  CollectProbeAnswers(batch, timeoutMs);
  for (ProbeRow* probe : batch) {
    // Closing also ends the watch, which frees the places that the next batch needs.
    if (probe->opened) ClosePort(context, probe->row.port);
    // Whatever is still undecided was opened and written to but gave no final result in time.
    if (probe->status.empty()) probe->status = "silent";
  }
}

void PrintProbe(const std::vector<ProbeRow>& probes, bool json) {
  if (json) {
    std::string out = JsonObjectStart() + "\"ports\":[";
    for (size_t i = 0; i < probes.size(); ++i) {
      const ProbeRow& probe = probes[i];
      std::string row = JsonRow(probe.row);
      row.pop_back();  // the row's closing brace
      out += std::string(i ? "," : "") + row +
             ",\"probe\":" + JsonString(probe.status) + ",\"answer\":" +
             (probe.answer.empty() ? std::string("null")
                                   : JsonString(probe.answer)) +
             "}";
    }
    std::printf("%s]}\n", out.c_str());
    return;
  }
  size_t pathWidth = 4;
  for (const ProbeRow& probe : probes)
    pathWidth = std::max(pathWidth, Printable(probe.row.path).size());
  const int pw = static_cast<int>(pathWidth);
  std::printf("%6s  %-2s  %-*s  %s\n", "PORT", "IF", pw, "PATH", "AT");
  for (const ProbeRow& probe : probes) {
    std::string what = probe.status == "answers"
                           ? "answers (" + Printable(probe.answer) + ")"
                       : probe.status == "silent" ? std::string("no answer")
                       : probe.status == "busy" || probe.status == "open"
                           ? "not probed: " + StateText(probe.row)
                           : "not probed: " + probe.status;
    std::printf("%6d  %-2s  %-*s  %s\n", probe.row.port,
                probe.row.interfaceNumber.empty()
                    ? "-"
                    : probe.row.interfaceNumber.c_str(),
                pw, Printable(probe.row.path).c_str(), what.c_str());
  }
}

}  // namespace

int RunProbe(Context& context) {
  std::vector<ProbeRow> probes;
  for (const PortRow& row : context.list.ports) {
    ProbeRow probe;
    probe.row = row;
    // A status set here keeps the port out of every batch, so ports already in use are neither
    // opened nor written to.
    if (row.use == qernsmgr::kPortOpenByClient) probe.status = "open";
    if (!row.Free() && row.use != qernsmgr::kPortOpenByClient)
      probe.status = "busy";
    probes.push_back(std::move(probe));
  }
  // Holds pointers into `probes`, which must not grow from here on, since a reallocation would
  // leave them dangling.
  std::vector<ProbeRow*> batch;
  for (ProbeRow& probe : probes) {
    if (!probe.status.empty()) continue;
    batch.push_back(&probe);
    // Each open port needs a watch, so a batch may not exceed the number of watches. With a limit
    // of 8, for instance, 20 ports would run as 8, 8 and 4, the last group after the loop.
    if (batch.size() == kMaxWatchedPorts) {
      ProbeBatch(context, batch, context.options.TimeoutMs());
      batch.clear();
    }
  }
  if (!batch.empty()) ProbeBatch(context, batch, context.options.TimeoutMs());
  // After a stop signal the results are incomplete, and nothing is printed.
  if (StopRequested()) return StopExitCode();
  PrintProbe(probes, context.options.json);
  bool answered =
      std::any_of(probes.begin(), probes.end(),
                  [](const ProbeRow& p) { return p.status == "answers"; });
  if (!answered)
    Error(probes.empty() ? "no ports to probe" : "no port answered AT");
  // One answering port is enough for success. An empty list, or one where every port is busy, ends
  // with the timeout code as well.
  return answered ? kExitOk : kExitTimeout;
}

}  // namespace qerncli
