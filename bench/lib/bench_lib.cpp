// The library at the speed of its socket: libQERNSMgr.so / QERNSMgr.dll
// against the scripted peer serving the library's own pipe name, and in the
// same run a plain client of the same socket doing the same work. Prints
// one Markdown table: each figure, the plain client's figure, the ratio and
// the goal.
//
//   qern_bench_lib [--idle-seconds N] [--frames N] [--window-seconds S]
//                  [--round-trips N] [--cycles N]
//
// Phases, in this order: Init/Release cycles; the idle library (connected,
// silent server) next to a plain reader blocked on its own connection;
// GetPortState and Write round trips; inbound port data.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QERNSMgr.h"
#include "bench_os.h"
#include "figures.h"
#include "inbound.h"
#include "line_log.h"
#include "plain_client.h"
#include "port/qernsmgr_port.h"
#include "scripted_peer.h"
#include "task_stats.h"
#include "test_util.h"

namespace {

using namespace qern_bench;

struct Options {
  int32_t lIdleSeconds = 10;
  int64_t llFrames = 50000;
  double dWindowSeconds = 4.0;
  int32_t lRoundTrips = 2000;
  double dRoundTripSeconds = 3.0;
  int32_t lCycles = 5;
};

constexpr int kAcceptMs = 5000;
constexpr int kSettleMs = 1000;
constexpr int kCycleHoldMs = 300;
// Past the first failed connect and into the pause before the next one.
constexpr int kReconnectingMs = 1500;
constexpr int kDrainMs = 60000;
constexpr int kAnswerPollMs = 100;
// Write returns success also when no result came within its 1 s wait.
constexpr double kWriteNoResultMs = 900.0;

const char kWriteData[] = "AT+CSQ\r";

InboundTally g_libraryTally;

void QERNMGR_CALL OnPortData(const char* pData, int32_t lLen) {
  g_libraryTally.Count(SequenceOf(pData, static_cast<size_t>(lLen)));
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

void SleepMs(int lMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(lMs));
}

std::string Ms(double dMs) { return Fixed(dMs, dMs < 10 ? 3 : 1) + " ms"; }

std::string Goal(const std::string& text, bool bMet) {
  return text + (bMet ? " (met)" : " (NOT met)");
}

bool ParseOptions(int argc, char** argv, Options* pOptions) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* szValue = argv[i + 1];
    if (name == "--idle-seconds") {
      pOptions->lIdleSeconds = std::atoi(szValue);
    } else if (name == "--frames") {
      pOptions->llFrames = std::atoll(szValue);
    } else if (name == "--window-seconds") {
      pOptions->dWindowSeconds = std::atof(szValue);
    } else if (name == "--round-trips") {
      pOptions->lRoundTrips = std::atoi(szValue);
    } else if (name == "--cycles") {
      pOptions->lCycles = std::atoi(szValue);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && pOptions->lIdleSeconds > 0 &&
         pOptions->llFrames > 0 && pOptions->dWindowSeconds > 0 &&
         pOptions->lRoundTrips > 0 && pOptions->lCycles > 0;
}

// The server's part of the round trips, on a thread of its own: every
// GETPORTSTATE is answered "PORTFREE" and every port-data frame "SUCCEED",
// at once.
class Answerer {
 public:
  explicit Answerer(qern_test::PeerClient* pConnection)
      : m_pConnection(pConnection), m_thread([this] { Run(); }) {}
  ~Answerer() {
    m_bStop.store(true);
    m_thread.join();
  }
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

 private:
  void Run() {
    while (!m_bStop.load()) {
      std::optional<std::string> message =
          m_pConnection->Receive(kAnswerPollMs);
      if (!message) continue;
      for (const qern_test::ReceivedFrame& frame :
           qern_test::DecodeFrames(*message)) {
        Answer(frame);
      }
    }
  }

  void Answer(const qern_test::ReceivedFrame& frame) {
    const int32_t lPort = frame.header.lPort;
    if (frame.header.lCommandType == COMMAND_TYPE_CONTROL &&
        frame.payload == "GETPORTSTATE") {
      m_pConnection->SendFrame(lPort, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                               "PORTFREE");
    } else if (frame.header.lCommandType == COMMAND_TYPE_PORT_DATA) {
      m_pConnection->SendFrame(lPort, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_AT,
                               "SUCCEED");
    }
  }

  qern_test::PeerClient* m_pConnection;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// A plain client and the server's end of its connection.
struct PlainConnection {
  PlainClient client;
  std::unique_ptr<qern_test::PeerClient> pServer;
};

bool ConnectPlain(qern_test::ScriptedPeer* pPeer, PlainConnection* pOut) {
  if (!pOut->client.Connect(QERN_PIPE_NAME)) return false;
  pOut->pServer = pPeer->Accept(kAcceptMs);
  return pOut->pServer != nullptr;
}

// Samples of one round trip (milliseconds) and the calls that failed.
struct RoundTrips {
  std::vector<double> samples;
  int32_t lFailures = 0;
};

// Runs `once` (true: answered as expected) up to lCount times or for
// dSeconds, whichever ends first.
template <typename Once>
RoundTrips MeasureRoundTrips(int32_t lCount, double dSeconds, Once once) {
  RoundTrips result;
  const Clock::time_point start = Clock::now();
  for (int32_t i = 0; i < lCount && MsSince(start) < dSeconds * 1000; ++i) {
    const Clock::time_point begin = Clock::now();
    const bool bOk = once();
    const double dMs = MsSince(begin);
    result.samples.push_back(dMs);
    if (!bOk) ++result.lFailures;
  }
  return result;
}

// The plain client's round trip: one request frame, one answer.
bool PlainRoundTrip(PlainClient* pClient, const std::string& request,
                    int32_t lAnswerType, const char* szAnswer) {
  std::string answer;
  if (!pClient->Send(request) || !pClient->Receive(&answer)) return false;
  std::vector<qern_test::ReceivedFrame> frames =
      qern_test::DecodeFrames(answer);
  return !frames.empty() && frames[0].header.lCommandType == lAnswerType &&
         frames[0].payload == szAnswer;
}

bool LibraryGetPortState() {
  return QERNMGR_GetPortState(kBenchPort) == QERNMGR_PORT_FREE;
}

bool LibraryWrite() {
  int32_t lSendResult = 0;
  const Clock::time_point start = Clock::now();
  const int32_t lResult = QERNMGR_Write(
      kBenchPort, kWriteData, static_cast<int32_t>(std::strlen(kWriteData)), 0,
      &lSendResult);
  return lResult == QERNMGR_SUCCESS && MsSince(start) < kWriteNoResultMs;
}

bool PlainGetPortState(PlainClient* pClient) {
  return PlainRoundTrip(
      pClient,
      qern_test::BuildFrame(kBenchPort, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                            "GETPORTSTATE"),
      COMMAND_TYPE_CONTROL, "PORTFREE");
}

// The write frame as the library sends it: lMilliseconds 0 travels as 3000.
bool PlainWrite(PlainClient* pClient) {
  return PlainRoundTrip(
      pClient,
      qern_test::BuildFrame(kBenchPort, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT,
                            kWriteData, GetFrameClock(), 3000),
      COMMAND_TYPE_SEND_RESULT, "SUCCEED");
}

// A plain reader blocked on a connection of its own for as long as the
// object lives: the plain client's idle figures.
class BlockedReader {
 public:
  bool Start(qern_test::ScriptedPeer* pPeer) {
    if (!ConnectPlain(pPeer, &m_connection)) return false;
    m_thread = std::thread([this] {
      std::string message;
      while (m_connection.client.Receive(&message)) {
      }
    });
    return true;
  }
  ~BlockedReader() {
    if (m_connection.pServer) m_connection.pServer->Drop();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  PlainConnection m_connection;
  std::thread m_thread;
};

// The counters of two groups of tasks at the start and the end of a window.
struct IdleWindow {
  TaskTable libraryBefore, libraryAfter, readerBefore, readerAfter;
  double dSeconds = 0;
};

IdleWindow WatchIdle(const std::set<int64_t>& library,
                     const std::set<int64_t>& reader, int32_t lSeconds) {
  IdleWindow window;
  window.libraryBefore = ReadTasks(library);
  window.readerBefore = ReadTasks(reader);
  const Clock::time_point start = Clock::now();
  SleepMs(lSeconds * 1000);
  window.libraryAfter = ReadTasks(library);
  window.readerAfter = ReadTasks(reader);
  window.dSeconds = MsSince(start) / 1000;
  return window;
}

// What each task did between two readings: "<switches>/<CPU ms>" per task,
// and a word on tasks that ended in between (they are not counted).
std::string PerThreadText(const TaskTable& before, const TaskTable& after) {
  std::string text = "voluntary switches / CPU ms:";
  for (const auto& entry : after) {
    auto it = before.find(entry.first);
    if (it == before.end()) continue;
    text += " " +
            std::to_string(entry.second.llVoluntarySwitches -
                           it->second.llVoluntarySwitches) +
            "/" + Fixed((entry.second.llCpuNs - it->second.llCpuNs) / 1e6, 1);
  }
  if (after.size() != before.size()) {
    text += " (" + std::to_string(before.size() - after.size()) +
            " thread(s) ended in between, not counted)";
  }
  return text;
}

// One inbound run: the window's result, all frames received, and what the
// receiving threads did for them.
struct InboundRun {
  InboundResult result;
  int64_t llFrames = 0;
  int64_t llOutOfOrder = 0;
  TaskCounters cost;
  std::string strPerThread;
  double SwitchesPerFrame() const {
    return llFrames > 0
               ? static_cast<double>(cost.llVoluntarySwitches) / llFrames
               : 0;
  }
  double CpuUsPerFrame() const {
    return llFrames > 0 ? cost.llCpuNs / 1e3 / llFrames : 0;
  }
};

struct LogSize {
  int64_t llBytes = 0;
  int64_t llLines = 0;
};

// Bytes and lines of a file from byte `llFrom` on.
LogSize MeasureLog(const std::string& path, int64_t llFrom = 0) {
  LogSize size;
  std::ifstream in(path, std::ios::binary);
  if (!in) return size;
  in.seekg(llFrom);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize lGot = in.gcount();
    size.llBytes += lGot;
    for (std::streamsize i = 0; i < lGot; ++i) {
      if (buffer[static_cast<size_t>(i)] == '\n') ++size.llLines;
    }
  }
  return size;
}

// The log lines per frame, rounded, and their mean length.
LogShape ShapeOf(const LogSize& log, int64_t llFrames) {
  LogShape shape;
  if (llFrames > 0 && log.llLines > 0) {
    shape.lLinesPerFrame = static_cast<int32_t>(
        std::lround(static_cast<double>(log.llLines) / llFrames));
    shape.lLineBytes = static_cast<size_t>(log.llBytes / log.llLines);
  }
  return shape;
}

std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  char szText[64];
  std::strftime(szText, sizeof szText, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  return szText;
}

class Bench {
 public:
  explicit Bench(const Options& options)
      : m_options(options),
        m_table(std::string("### ") + TargetName() + ", " + UtcNow()) {}

  // False when the library could not be started or reached at all.
  bool Run() {
    MeasureInitRelease();
    MeasureReleaseWithoutServer();
    std::unique_ptr<qern_test::PeerClient> pLibrary = MeasureIdle();
    if (pLibrary) {
      MeasureRequestRoundTrips(pLibrary.get());
      MeasureInbound(pLibrary.get());
    } else {
      m_table.AddNote("the library did not connect: no further figures");
    }
    QERNMGR_Release();
    m_table.Print(stdout);
    return pLibrary != nullptr;
  }

 private:
  std::string LogPath() const { return m_logDir.File("QERNSMgr.log"); }

  void MeasureInitRelease() {
    std::vector<double> init, release, connect, close;
    for (int32_t i = 0; i < m_options.lCycles; ++i) {
      Clock::time_point start = Clock::now();
      const int32_t lInit = QERNMGR_Init(m_logDir.Path().c_str());
      init.push_back(MsSince(start));
      std::unique_ptr<qern_test::PeerClient> pServer = m_peer.Accept(kAcceptMs);
      if (lInit != QERNMGR_SUCCESS || !pServer) {
        m_table.AddNote("cycle " + std::to_string(i) + ": Init returned " +
                        std::to_string(lInit) +
                        (pServer ? "" : ", no connection"));
      }
      SleepMs(kCycleHoldMs);
      start = Clock::now();
      QERNMGR_Release();
      release.push_back(MsSince(start));
    }
    for (int32_t i = 0; i < m_options.lCycles; ++i) {
      PlainClient client;
      Clock::time_point start = Clock::now();
      const bool bConnected = client.Connect(QERN_PIPE_NAME);
      connect.push_back(MsSince(start));
      std::unique_ptr<qern_test::PeerClient> pServer = m_peer.Accept(kAcceptMs);
      if (!bConnected || !pServer) m_table.AddNote("plain connect failed");
      start = Clock::now();
      client.Close();
      close.push_back(MsSince(start));
    }
    const std::string strOf = ", median of " +
                              std::to_string(m_options.lCycles) +
                              " (max); plain: connect";
    m_table.AddRow("Init" + strOf,
                   Ms(Median(init)) + " (" + Ms(Max(init)) + ")",
                   Ms(Median(connect)) + " (" + Ms(Max(connect)) + ")",
                   RatioText(Median(init), Median(connect)), "");
    m_table.AddRow("Release, median of " + std::to_string(m_options.lCycles) +
                       " (max), connected; plain: close",
                   Ms(Median(release)) + " (" + Ms(Max(release)) + ")",
                   Ms(Median(close)) + " (" + Ms(Max(close)) + ")",
                   RatioText(Median(release), Median(close)),
                   Goal("well under 1.5 s (max < 0.75 s)", Max(release) < 750));
  }

  // Release while the library has no server and keeps trying to reconnect
  // (Init finds no pipe; the reconnect thread is between attempts).
  void MeasureReleaseWithoutServer() {
    m_peer.StopListening();
    std::vector<double> release;
    for (int32_t i = 0; i < m_options.lCycles; ++i) {
      QERNMGR_Init(m_logDir.Path().c_str());
      SleepMs(kReconnectingMs);
      const Clock::time_point start = Clock::now();
      QERNMGR_Release();
      release.push_back(MsSince(start));
    }
    if (!m_peer.Listen()) m_table.AddNote("the peer could not listen again");
    m_table.AddRow(
        "Release, median of " + std::to_string(m_options.lCycles) +
            " (max), no server, " + Fixed(kReconnectingMs / 1000.0, 1) +
            " s after Init (reconnecting)",
        Ms(Median(release)) + " (" + Ms(Max(release)) + ")", "-", "-",
        Goal("well under 1.5 s (max < 0.75 s)", Max(release) < 750));
  }

  // Starts the library for the remaining phases and measures it idle next
  // to a blocked plain reader; returns the server's end of the library's
  // connection (null: not connected). The library's threads are the tasks
  // that Init added, the reader's the one its start added.
  std::unique_ptr<qern_test::PeerClient> MeasureIdle() {
    const std::set<int64_t> beforeReader = ListTasks();
    BlockedReader reader;
    if (!reader.Start(&m_peer)) {
      m_table.AddNote("the plain client could not connect");
      return nullptr;
    }
    SleepMs(100);
    const std::set<int64_t> beforeInit = ListTasks();
    const std::set<int64_t> readerTasks = NewTasks(beforeReader, beforeInit);
    if (QERNMGR_Init(m_logDir.Path().c_str()) != QERNMGR_SUCCESS) {
      m_table.AddNote("QERNMGR_Init failed");
    }
    std::unique_ptr<qern_test::PeerClient> pLibrary = m_peer.Accept(kAcceptMs);
    QERNMGR_RegisterCommDataReadCallback(&OnPortData, kBenchPort);
    SleepMs(kSettleMs);
    m_libraryTasks = NewTasks(beforeInit, ListTasks());
    const IdleWindow window =
        WatchIdle(m_libraryTasks, readerTasks, m_options.lIdleSeconds);
    if (!pLibrary) m_table.AddNote("the library did not connect");
    if (window.libraryBefore.empty() || readerTasks.size() != 1) {
      m_table.AddRow("idle wake-ups / CPU", "n/a", "n/a", "-",
                     "no per-thread counters (/proc) here");
    } else {
      AddIdleRows(window);
    }
    return pLibrary;
  }

  void AddIdleRows(const IdleWindow& window) {
    const TaskCounters library =
        Difference(window.libraryBefore, window.libraryAfter);
    const TaskCounters reader =
        Difference(window.readerBefore, window.readerAfter);
    const double dWakeups = library.llVoluntarySwitches / window.dSeconds;
    const double dCpu = library.llCpuNs / 1e9 / window.dSeconds * 100;
    const double dReaderWakeups = reader.llVoluntarySwitches / window.dSeconds;
    const double dReaderCpu = reader.llCpuNs / 1e9 / window.dSeconds * 100;
    m_table.AddRow("idle wake-ups/s, all library threads (" +
                       std::to_string(window.libraryBefore.size()) +
                       " threads, " + Fixed(window.dSeconds, 1) +
                       " s; plain: a reader blocked on its socket)",
                   Fixed(dWakeups, 1), Fixed(dReaderWakeups, 1),
                   RatioText(dWakeups, dReaderWakeups),
                   Goal("<= 2 /s", dWakeups <= 2));
    m_table.AddRow("idle CPU, % of one core", Fixed(dCpu, 3),
                   Fixed(dReaderCpu, 3), RatioText(dCpu, dReaderCpu),
                   Goal("<= 0.05 %", dCpu <= 0.05));
    m_table.AddNote("idle, per library thread: " +
                    PerThreadText(window.libraryBefore, window.libraryAfter));
  }

  void MeasureRequestRoundTrips(qern_test::PeerClient* pLibrary) {
    RoundTrips libState, libWrite, plainState, plainWrite;
    const int32_t lCount = m_options.lRoundTrips;
    const double dSeconds = m_options.dRoundTripSeconds;
    {
      Answerer answerer(pLibrary);
      libState = MeasureRoundTrips(lCount, dSeconds, LibraryGetPortState);
      libWrite = MeasureRoundTrips(lCount, dSeconds, LibraryWrite);
    }
    PlainConnection plain;
    if (ConnectPlain(&m_peer, &plain)) {
      Answerer answerer(plain.pServer.get());
      PlainClient* pClient = &plain.client;
      plainState = MeasureRoundTrips(
          lCount, dSeconds, [pClient] { return PlainGetPortState(pClient); });
      plainWrite = MeasureRoundTrips(lCount, dSeconds,
                                     [pClient] { return PlainWrite(pClient); });
    }
    AddRoundTripRows("GetPortState", libState, plainState);
    AddRoundTripRows("Write", libWrite, plainWrite);
  }

  void AddRoundTripRows(const std::string& name, const RoundTrips& library,
                        const RoundTrips& plain) {
    const double dMedian = Median(library.samples);
    const double dPlainMedian = Median(plain.samples);
    const double dP90 = Percentile(library.samples, 0.9);
    const double dPlainP90 = Percentile(plain.samples, 0.9);
    const std::string strCounts =
        " (" + std::to_string(library.samples.size()) + " / " +
        std::to_string(plain.samples.size()) + " calls)";
    m_table.AddRow(
        name + " round trip, median" + strCounts, Ms(dMedian), Ms(dPlainMedian),
        RatioText(dMedian, dPlainMedian),
        Goal("<= 5 x", dPlainMedian > 0 && dMedian <= 5 * dPlainMedian));
    m_table.AddRow(name + " round trip, p90", Ms(dP90), Ms(dPlainP90),
                   RatioText(dP90, dPlainP90), "");
    if (library.lFailures > 0 || plain.lFailures > 0) {
      m_table.AddNote(name + ": " + std::to_string(library.lFailures) +
                      " library calls and " + std::to_string(plain.lFailures) +
                      " plain round trips not answered as expected");
    }
  }

  // The plain reader against the same messages; pLog null: no log lines.
  InboundRun PlainInbound(const std::vector<std::string>& messages,
                          LineLog* pLog, LogShape shape) {
    PlainConnection plain;
    InboundRun run;
    if (!ConnectPlain(&m_peer, &plain)) return run;
    InboundTally tally;
    const std::set<int64_t> before = ListTasks();
    std::thread reader(
        [&] { RunPlainReader(&plain.client, &tally, pLog, shape); });
    const std::set<int64_t> readerTask = NewTasks(before, ListTasks());
    const TaskTable start = ReadTasks(readerTask);
    run.result = RunInboundWindow(plain.pServer.get(), messages, &tally,
                                  m_options.dWindowSeconds);
    run.cost = Difference(start, ReadTasks(readerTask));
    run.llFrames = tally.TotalFrames();
    plain.pServer->Drop();
    reader.join();
    run.llOutOfOrder = tally.OutOfOrder();
    return run;
  }

  // The library's run; its threads are measured until it has dispatched
  // every frame sent.
  InboundRun LibraryInbound(qern_test::PeerClient* pLibrary,
                            const std::vector<std::string>& messages,
                            bool* pbDrained) {
    InboundRun run;
    const TaskTable start = ReadTasks(m_libraryTasks);
    run.result = RunInboundWindow(pLibrary, messages, &g_libraryTally,
                                  m_options.dWindowSeconds);
    *pbDrained = qern_test::WaitUntil(
        [&] { return g_libraryTally.TotalFrames() >= run.result.llSent; },
        kDrainMs);
    const TaskTable end = ReadTasks(m_libraryTasks);
    run.cost = Difference(start, end);
    run.strPerThread = PerThreadText(start, end);
    run.llFrames = g_libraryTally.TotalFrames();
    run.llOutOfOrder = g_libraryTally.OutOfOrder();
    return run;
  }

  void MeasureInbound(qern_test::PeerClient* pLibrary) {
    const std::vector<std::string> messages =
        MakeInboundMessages(m_options.llFrames);
    const int64_t llLogStart = MeasureLog(LogPath()).llBytes;
    bool bDrained = false;
    const InboundRun library = LibraryInbound(pLibrary, messages, &bDrained);
    const LogSize log = MeasureLog(LogPath(), llLogStart);
    const LogShape shape = ShapeOf(log, library.llFrames);

    const InboundRun raw = PlainInbound(messages, nullptr, LogShape());
    LineLog plainLog(m_logDir.File("plain-reader.log"));
    const InboundRun logged =
        PlainInbound(messages, plainLog.IsOpen() ? &plainLog : nullptr, shape);

    const double dLines =
        library.llFrames > 0
            ? static_cast<double>(log.llLines) / library.llFrames
            : 0;
    AddInboundRows(library, logged, raw,
                   Fixed(dLines, 1) + " log lines of " +
                       std::to_string(shape.lLineBytes) + " B per frame");
    m_table.AddNote("inbound window: up to " +
                    std::to_string(m_options.llFrames) + " frames or " +
                    Fixed(m_options.dWindowSeconds, 1) + " s; library " +
                    std::to_string(library.result.llFrames) + " frames in " +
                    Fixed(library.result.dSeconds, 2) + " s" +
                    (bDrained ? "" : " (backlog not dispatched within 60 s)"));
    if (!m_libraryTasks.empty()) {
      m_table.AddNote("inbound, per library thread: " + library.strPerThread);
    }
  }

  void AddInboundRows(const InboundRun& library, const InboundRun& logged,
                      const InboundRun& raw, const std::string& lines) {
    const double dRate = library.result.Rate();
    const double dPlainRate = logged.result.Rate();
    m_table.AddRow("inbound port-data frames/s, 64 B, one frame per message (" +
                       lines + " in both)",
                   Grouped(dRate), Grouped(dPlainRate),
                   RatioText(dRate, dPlainRate),
                   Goal(">= 0.8 x", dRate >= 0.8 * dPlainRate));
    m_table.AddRow("inbound frames/s, plain reader without log lines", "",
                   Grouped(raw.result.Rate()),
                   RatioText(dRate, raw.result.Rate()), "");
    m_table.AddRow("inbound frames out of order (of all received)",
                   std::to_string(library.llOutOfOrder) + " of " +
                       std::to_string(library.llFrames),
                   std::to_string(logged.llOutOfOrder) + " of " +
                       std::to_string(logged.llFrames),
                   "", "");
    if (m_libraryTasks.empty()) return;
    const double dSwitches = library.SwitchesPerFrame();
    const double dPlainSwitches = logged.SwitchesPerFrame();
    m_table.AddRow(
        "inbound wake-ups per frame, all library threads; plain: its reader "
        "thread (log lines)",
        Fixed(dSwitches, 2), Fixed(dPlainSwitches, 2),
        RatioText(dSwitches, dPlainSwitches), "");
    m_table.AddRow(
        "inbound CPU per frame, all library threads; plain: its "
        "reader thread (log lines)",
        Fixed(library.CpuUsPerFrame(), 1) + " us",
        Fixed(logged.CpuUsPerFrame(), 1) + " us",
        RatioText(library.CpuUsPerFrame(), logged.CpuUsPerFrame()), "");
  }

  Options m_options;
  // The library's threads, as found after the Init of the idle phase.
  std::set<int64_t> m_libraryTasks;
  qern_test::RuntimeDir m_runtime;
  qern_test::TempDir m_logDir{"bench"};
  qern_test::ScriptedPeer m_peer{QERN_PIPE_NAME};
  Table m_table;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: qern_bench_lib [--idle-seconds N] [--frames N] "
                 "[--window-seconds S] [--round-trips N] [--cycles N]\n");
    return 64;
  }
  Bench bench(options);
  return bench.Run() ? 0 : 1;
}
