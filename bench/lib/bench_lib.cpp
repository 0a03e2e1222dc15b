// The library at the speed of its socket: libQERNSMgr.so / QERNSMgr.dll
// against the scripted peer serving the library's own pipe name, and in the
// same run a plain client of the same socket doing the same work. Prints
// one Markdown table: each figure, the plain client's figure, the ratio and
// the goal.
//
//   qern_bench_lib [--idle-seconds N] [--frames N] [--window-seconds S]
//                  [--round-trips N] [--cycles N] [--modem-seconds S]
//
// Phases, in this order: Init/Release cycles (connected, then without a
// server); the idle library (connected, silent server) next to a plain
// reader blocked on its own connection; GetPortState and Write round trips;
// inbound port data as fast as it is taken; inbound port data at a modem's
// rate (the CPU it costs per MB).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QERNSMgr.h"
#include "bench_os.h"
#include "clock.h"
#include "connections.h"
#include "figures.h"
#include "inbound.h"
#include "line_log.h"
#include "plain_client.h"
#include "port/qernsmgr_port.h"
#include "round_trips.h"
#include "scripted_peer.h"
#include "task_stats.h"
#include "test_util.h"

namespace {

using namespace qern_bench;

// Defaults for a run without arguments. Every field but dRoundTripSeconds can be set on the
// command line.
struct Options {
  int32_t lIdleSeconds = 10;
  int64_t llFrames = 200000;
  double dWindowSeconds = 4.0;
  int32_t lRoundTrips = 2000;
  double dRoundTripSeconds = 3.0;
  int32_t lCycles = 5;
  double dModemSeconds = 3.0;
};

// A modem's data rate: 115,200 bit/s, 10 bits a byte on the line.
constexpr double kModemBytesPerSecond = 11520;
constexpr double kModemDrainSeconds = 5;

// The longest wait, in ms, for a connection to reach the scripted peer.
constexpr int kAcceptMs = 5000;
constexpr int kSettleMs = 1000;
// How long a connected library is left alone before its Release is timed, so the figure is not
// taken in the middle of connecting.
constexpr int kCycleHoldMs = 300;
// Past the first failed connect and into the pause before the next one.
constexpr int kReconnectingMs = 1500;
// The note written by MeasureInbound says 60 s in plain text, so the two must be changed together.
constexpr int kDrainMs = 60000;
// Frames of the run that measures the library's log lines per frame.
constexpr int64_t kCalibrationFrames = 2000;
// Global because the library's callback is a plain function without a context argument.
InboundTally g_libraryTally;

// Does no more than count the frame by its sequence number, so the test's own work adds little to
// the library's figures.
void QERNMGR_CALL OnPortData(const char* pData, int32_t lLen) {
  g_libraryTally.Count(SequenceOf(pData, static_cast<size_t>(lLen)));
}

// Three decimals below 10 ms and one from there on, so a socket round trip of 0.042 ms stays
// readable beside a Release of 120.5 ms.
std::string Ms(double dMs) { return Fixed(dMs, dMs < 10 ? 3 : 1) + " ms"; }

std::string Goal(const std::string& text, bool bMet) {
  return text + (bMet ? " (met)" : " (NOT met)");
}

// Arguments come in pairs of name and value. An unknown name ends the parsing with false, and
// pOptions may then be partly filled.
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
    } else if (name == "--modem-seconds") {
      pOptions->dModemSeconds = std::atof(szValue);
    } else {
      return false;
    }
  }
  // The program name plus whole pairs make an odd count, so a name without a value fails here.
  // Text that is not a number is read as 0 and is caught by the tests for positive values.
  return argc % 2 == 1 && pOptions->lIdleSeconds > 0 &&
         pOptions->llFrames > 0 && pOptions->dWindowSeconds > 0 &&
         pOptions->lRoundTrips > 0 && pOptions->lCycles > 0 &&
         pOptions->dModemSeconds > 0;
}

// One inbound run: the window's result, all frames received, and what the
// receiving threads did for them.
struct InboundRun {
  // The figures of the timed window alone. llFrames and cost can reach beyond it, because the
  // library's backlog is counted as well.
  InboundResult result;
  int64_t llFrames = 0;
  int64_t llOutOfOrder = 0;
  TaskCounters cost;
  std::string strPerThread;
  // Divides by llFrames and not by the window's frames, since cost covers the same longer span:
  // 5000 switches for 20000 frames are 0.25. Without frames it is 0.
  double SwitchesPerFrame() const {
    return llFrames > 0
               ? static_cast<double>(cost.llVoluntarySwitches) / llFrames
               : 0;
  }
  // Nanoseconds become microseconds, so 40,000,000 ns for 2000 frames are 20 us each.
  double CpuUsPerFrame() const {
    return llFrames > 0 ? cost.llCpuNs / 1e3 / llFrames : 0;
  }
};

std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  char szText[64];
  std::strftime(szText, sizeof szText, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  return szText;
}

// Runs the phases against one scripted peer and gathers their rows in one table. The library is a
// single instance per process, so the phases share its state: those up to MeasureIdle start and
// stop it themselves, the later ones use the connection and the thread list that MeasureIdle
// leaves behind.
class Bench {
 public:
  explicit Bench(const Options& options)
      : m_options(options),
        m_table(std::string("### ") + TargetName() + ", " + UtcNow()) {}

  // False when the library could not be started or reached at all.
  bool Run() {
    MeasureInitRelease();
    MeasureReleaseWithoutServer();
    // The peer's end is held until Run returns, so the library is still connected when it is
    // released below.
    std::unique_ptr<qern_test::PeerClient> pLibrary = MeasureIdle();
    if (pLibrary) {
      MeasureRequestRoundTrips(pLibrary.get());
      MeasureInbound(pLibrary.get());
      MeasureModemRate(pLibrary.get());
    } else {
      m_table.AddNote("the library did not connect: no further figures");
    }
    QERNMGR_Release();
    // Printed in either case, so notes about a failed start are not lost.
    m_table.Print(stdout);
    return pLibrary != nullptr;
  }

 private:
  // Lies in the directory passed to Init; MeasureInbound reads the growth of this file.
  std::string LogPath() const { return m_logDir.File("QERNSMgr.log"); }

  void MeasureInitRelease() {
    std::vector<double> init, release, connect, close;
    for (int32_t i = 0; i < m_options.lCycles; ++i) {
      Clock::time_point start = Clock::now();
      const int32_t lInit = QERNMGR_Init(m_logDir.Path().c_str());
      // The clock stops before Accept, so the peer's part is not charged to Init.
      init.push_back(MsSince(start));
      std::unique_ptr<qern_test::PeerClient> pServer = m_peer.Accept(kAcceptMs);
      // A failed cycle is noted but its time stays among the samples, so the medians always cover
      // all cycles.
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
    // The same number of cycles with a bare socket, timed around the same two steps, gives the
    // figures for comparison.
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
    // The goal looks at the maximum: four releases of 10 ms and one of 800 ms have a good median
    // and still miss it.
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
    // With nothing listening, Init finds no server and the library goes on trying, which is the
    // state this phase needs.
    m_peer.StopListening();
    std::vector<double> release;
    for (int32_t i = 0; i < m_options.lCycles; ++i) {
      // The result is not looked at, because no connection is expected here.
      QERNMGR_Init(m_logDir.Path().c_str());
      SleepMs(kReconnectingMs);
      const Clock::time_point start = Clock::now();
      QERNMGR_Release();
      release.push_back(MsSince(start));
    }
    // The later phases connect to this same peer, so it has to listen again.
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
    // Threads are told apart by comparing three listings: before the reader, before Init, and
    // after the library settled. Nothing else may start a thread in between, or it would be
    // charged to one of the two.
    const std::set<int64_t> beforeReader = ListTasks();
    BlockedReader reader;
    if (!reader.Start(&m_peer)) {
      m_table.AddNote("the plain client could not connect");
      return nullptr;
    }
    // Lets the reader's thread start and block before the second listing.
    SleepMs(100);
    const std::set<int64_t> beforeInit = ListTasks();
    const std::set<int64_t> readerTasks = NewTasks(beforeReader, beforeInit);
    if (QERNMGR_Init(m_logDir.Path().c_str()) != QERNMGR_SUCCESS) {
      m_table.AddNote("QERNMGR_Init failed");
    }
    std::unique_ptr<qern_test::PeerClient> pLibrary = m_peer.Accept(kAcceptMs);
    // Registered once for the rest of the run; the inbound phases depend on it to count the
    // library's frames.
    QERNMGR_RegisterCommDataReadCallback(&OnPortData, kBenchPort);
    // Threads that start a little after Init are still caught by the listing below, and start-up
    // work stays out of the idle window.
    SleepMs(kSettleMs);
    m_libraryTasks = NewTasks(beforeInit, ListTasks());
    const IdleWindow window =
        WatchIdle(m_libraryTasks, readerTasks, m_options.lIdleSeconds);
    if (!pLibrary) m_table.AddNote("the library did not connect");
    // Without the library's counters, or with more or fewer than one new thread for the reader,
    // the figures could not be assigned, so the row says n/a.
    if (window.libraryBefore.empty() || readerTasks.size() != 1) {
      m_table.AddRow("idle wake-ups / CPU", "n/a", "n/a", "-",
                     "no per-thread counters (/proc) here");
    } else {
      AddIdleRows(window);
    }
    return pLibrary;
  }

  // Turns the counters before and after the window into rates. 20 voluntary switches in 10 s are 2
  // per second and just meet the goal.
  void AddIdleRows(const IdleWindow& window) {
    const TaskCounters library =
        Difference(window.libraryBefore, window.libraryAfter);
    const TaskCounters reader =
        Difference(window.readerBefore, window.readerAfter);
    const double dWakeups = library.llVoluntarySwitches / window.dSeconds;
    // Share of one core in percent: 5 ms of CPU in 10 s are 0.005 / 10 * 100 = 0.05 %, exactly the
    // limit.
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

  // Runs both calls through the library and then the same requests over a plain connection, with
  // the same count and time limits, so the ratios compare equal work.
  void MeasureRequestRoundTrips(qern_test::PeerClient* pLibrary) {
    RoundTrips libState, libWrite, plainState, plainWrite;
    const int32_t lCount = m_options.lRoundTrips;
    const double dSeconds = m_options.dRoundTripSeconds;
    {
      // The peer's end needs someone to answer the requests. The block ends this Answerer before
      // the plain connection gets its own.
      Answerer answerer(pLibrary);
      const TaskTable start = ReadTasks(m_libraryTasks);
      libState = MeasureRoundTrips(lCount, dSeconds, LibraryGetPortState);
      libWrite = MeasureRoundTrips(lCount, dSeconds, LibraryWrite);
      if (!m_libraryTasks.empty()) {
        // The counters span both kinds of call, so they are divided by the two counts together.
        AddRoundTripNote(start, ReadTasks(m_libraryTasks),
                         libState.samples.size() + libWrite.samples.size());
      }
    }
    PlainConnection plain;
    // If this fails, the plain samples stay empty and the goals below count as not met.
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

  // What the library's own threads did for the calls (the calling thread is
  // the benchmark's and not counted).
  void AddRoundTripNote(const TaskTable& before, const TaskTable& after,
                        size_t lCalls) {
    const TaskCounters cost = Difference(before, after);
    // At least 1, so a run without samples does not divide by zero. 6000 wake-ups over 4000 calls
    // are 1.50 per call.
    const double dCalls = lCalls > 0 ? static_cast<double>(lCalls) : 1;
    m_table.AddNote(
        "round trips (GetPortState and Write), library threads: " +
        Fixed(cost.llVoluntarySwitches / dCalls, 2) + " wake-ups and " +
        Fixed(cost.llCpuNs / 1e3 / dCalls, 1) +
        " us CPU per call; per thread: " + PerThreadText(before, after));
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
    // The plain median must be above zero, or an empty comparison could pass. With 0.05 ms plain,
    // the library may take up to 0.25 ms.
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
    // Without a connection the caller gets a run of zeros, which the per-frame figures turn into
    // 0.
    if (!ConnectPlain(&m_peer, &plain)) return run;
    InboundTally tally;
    // Listing the threads before and after the start singles out the reader, whose counters are
    // then read from outside.
    const std::set<int64_t> before = ListTasks();
    std::thread reader(
        [&] { RunPlainReader(&plain.client, &tally, pLog, shape); });
    const std::set<int64_t> readerTask = NewTasks(before, ListTasks());
    const TaskTable start = ReadTasks(readerTask);
    run.result = RunInboundWindow(plain.pServer.get(), messages, &tally,
                                  m_options.dWindowSeconds);
    // Read while the thread still runs, since its counters disappear with it.
    run.cost = Difference(start, ReadTasks(readerTask));
    run.llFrames = tally.TotalFrames();
    // Dropping the connection is what ends the reader's loop; without it join would wait on a
    // reader blocked on its socket.
    plain.pServer->Drop();
    reader.join();
    // Taken after the join, when the reader can no longer change the tally.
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

  // The library goes first, because its log decides how much the plain reader must write. The
  // plain reader then runs twice, without and with log lines, which separates the cost of logging
  // from the cost of reading.
  void MeasureInbound(qern_test::PeerClient* pLibrary) {
    const std::vector<std::string> messages =
        MakeInboundMessages(m_options.llFrames);
    // The log lines per frame come from a first, short run: small enough
    // that the library's bounded log is started afresh at most once in it
    // (a long run may start it afresh many times, and lines would be lost
    // to the count).
    const std::vector<std::string> calibration = MakeInboundMessages(
        std::min<int64_t>(m_options.llFrames, kCalibrationFrames));
    // The log already holds lines from earlier phases; only what is added from here on is counted.
    const int64_t llLogStart = MeasureLog(LogPath()).llBytes;
    bool bDrained = false;
    const InboundRun calibrated =
        LibraryInbound(pLibrary, calibration, &bDrained);
    const LogSize log = MeasureLogGrowth(LogPath(), llLogStart);
    // Makes the plain reader write as many log lines of the same length per frame as the library
    // did, so both sides do the same file work.
    const LogShape shape = ShapeOf(log, calibrated.llFrames);
    // Sets bDrained again, so the note below speaks of the full run and not of the short one.
    const InboundRun library = LibraryInbound(pLibrary, messages, &bDrained);

    const InboundRun raw = PlainInbound(messages, nullptr, LogShape());
    LineLog plainLog(m_logDir.File("plain-reader.log"));
    // If the log cannot be opened, this run writes no lines either.
    const InboundRun logged =
        PlainInbound(messages, plainLog.IsOpen() ? &plainLog : nullptr, shape);

    // 6000 lines for 2000 frames are shown as 3.0 per frame.
    const double dLines =
        calibrated.llFrames > 0
            ? static_cast<double>(log.llLines) / calibrated.llFrames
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

  // Port data at a modem's rate, to the library and to a plain reader that
  // writes no log: what each costs in CPU per MB of data (the library's
  // threads, the plain reader's one thread).
  void MeasureModemRate(qern_test::PeerClient* pLibrary) {
    // With 64-byte payloads the default 3 s give 3 * 11520 / 64 = 540 frames.
    const int64_t llFrames = static_cast<int64_t>(
        m_options.dModemSeconds * kModemBytesPerSecond / kInboundPayloadBytes);
    const std::vector<std::string> messages = MakeInboundMessages(llFrames);
    const TaskTable start = ReadTasks(m_libraryTasks);
    const InboundResult library =
        RunPacedWindow(pLibrary, messages, kModemBytesPerSecond,
                       &g_libraryTally, kModemDrainSeconds);
    // Read after the paced run has returned, so the work for its last frames is included as far as
    // it was done by then.
    const TaskTable end = ReadTasks(m_libraryTasks);
    const TaskCounters libraryCost = Difference(start, end);

    PlainConnection plain;
    InboundResult direct;
    TaskCounters directCost;
    // The same steps as in PlainInbound: find the reader's thread, read its counters while it
    // lives, then drop the connection so it can be joined. If no connection comes about, the plain
    // side stays at zero.
    if (ConnectPlain(&m_peer, &plain)) {
      InboundTally tally;
      const std::set<int64_t> before = ListTasks();
      std::thread reader(
          [&] { RunPlainReader(&plain.client, &tally, nullptr, LogShape()); });
      const std::set<int64_t> readerTask = NewTasks(before, ListTasks());
      const TaskTable readerStart = ReadTasks(readerTask);
      direct = RunPacedWindow(plain.pServer.get(), messages,
                              kModemBytesPerSecond, &tally, kModemDrainSeconds);
      directCost = Difference(readerStart, ReadTasks(readerTask));
      plain.pServer->Drop();
      reader.join();
    }
    const std::string strWhat =
        "at a modem's rate (" + Grouped(kModemBytesPerSecond) +
        " B/s of 64 B frames, " + Fixed(m_options.dModemSeconds, 1) + " s, " +
        std::to_string(library.llFrames) + " / " +
        std::to_string(direct.llFrames) + " of " + std::to_string(llFrames) +
        " frames)";
    if (m_libraryTasks.empty()) {
      m_table.AddRow("CPU per MB " + strWhat, "n/a", "n/a", "-",
                     "no per-thread counters (/proc) here");
      return;
    }
    const double dLibraryMs = CpuMsPerMb(libraryCost, library.llFrames);
    const double dDirectMs = CpuMsPerMb(directCost, direct.llFrames);
    m_table.AddRow("CPU per MB of data " + strWhat +
                       ", all library threads; plain: a direct reader "
                       "without log lines",
                   Fixed(dLibraryMs, 1) + " ms", Fixed(dDirectMs, 1) + " ms",
                   RatioText(dLibraryMs, dDirectMs), "");
    m_table.AddNote("modem rate, per library thread: " +
                    PerThreadText(start, end));
  }

  // CPU milliseconds per million payload bytes, headers not counted. 540 frames of 64 bytes are
  // 0.03456 MB, so 2 ms of CPU make about 57.9 ms per MB. Without frames it is 0.
  static double CpuMsPerMb(const TaskCounters& cost, int64_t llFrames) {
    const double dMb =
        static_cast<double>(llFrames) * kInboundPayloadBytes / 1e6;
    return dMb > 0 ? cost.llCpuNs / 1e6 / dMb : 0;
  }

  void AddInboundRows(const InboundRun& library, const InboundRun& logged,
                      const InboundRun& raw, const std::string& lines) {
    const double dRate = library.result.Rate();
    const double dPlainRate = logged.result.Rate();
    // Measured against the reader that also writes log lines: at 100,000 frames/s there, the
    // library needs 80,000.
    m_table.AddRow("inbound port-data frames/s, 64 B, one frame per message (" +
                       lines + " in both)",
                   Grouped(dRate), Grouped(dPlainRate),
                   RatioText(dRate, dPlainRate),
                   Goal(">= 0.8 x", dRate >= 0.8 * dPlainRate));
    // The looser goal of a quarter is for the reader without a log, which does less work per frame
    // than the library.
    m_table.AddRow("inbound frames/s, plain reader without log lines", "",
                   Grouped(raw.result.Rate()),
                   RatioText(dRate, raw.result.Rate()),
                   Goal(">= 0.25 x", dRate >= 0.25 * raw.result.Rate()));
    m_table.AddRow("inbound frames out of order (of all received)",
                   std::to_string(library.llOutOfOrder) + " of " +
                       std::to_string(library.llFrames),
                   std::to_string(logged.llOutOfOrder) + " of " +
                       std::to_string(logged.llFrames),
                   "", "");
    // The rows below need counters per thread. Where the library's threads could not be listed
    // they are left out, while the rates above still stand.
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
  // Members are built in this order and destroyed in reverse, so the runtime and log directories
  // exist before the peer starts and until it is gone.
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
                 "[--window-seconds S] [--round-trips N] [--cycles N] "
                 "[--modem-seconds S]\n");
    // The usual exit status for a wrong command line, distinct from the 1 of a library that did
    // not connect.
    return 64;
  }
  Bench bench(options);
  // Missed goals do not change the exit status; they are shown only in the table.
  return bench.Run() ? 0 : 1;
}
