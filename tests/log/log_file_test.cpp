#include "log/log_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log/log_text.h"
#include "log_platform.h"
#include "log_test_util.h"

using qern_test::LogReader;
using qern_test::ReadBytes;
using qern_test::ReadLines;
using qern_test::SplitLogLine;
using qern_test::TempDir;

namespace {

// Seconds since 1970 of a "YYYY-MM-DD hh:mm:ss:mmm" local time stamp.
time_t StampToTime(const std::string& strStamp, int* pMillis) {
  std::tm tmLocal{};
  int year = 0, month = 0;
  std::sscanf(strStamp.c_str(), "%d-%d-%d %d:%d:%d:%d", &year, &month,
              &tmLocal.tm_mday, &tmLocal.tm_hour, &tmLocal.tm_min,
              &tmLocal.tm_sec, pMillis);
  tmLocal.tm_year = year - 1900;
  tmLocal.tm_mon = month - 1;
  tmLocal.tm_isdst = -1;
  return std::mktime(&tmLocal);
}

// The wall clock the log reads (time() may read a coarser one, which can
// still show the previous second when a line already shows the next).
time_t NowSeconds() {
  return static_cast<time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string LogPathIn(const TempDir& dir) { return dir.File("QERNSMgr.log"); }

// The text of every line, checking that each one is well formed.
std::vector<std::string> WellFormedTexts(const std::string& strPath) {
  std::vector<std::string> texts;
  for (const std::string& line : ReadLines(strPath)) {
    std::string rest;
    EXPECT_TRUE(SplitLogLine(line, nullptr, &rest)) << "bad line: " << line;
    texts.push_back(rest);
  }
  return texts;
}

}  // namespace

TEST(LogLine, CarriesLocalTimeLevelWordAndText) {
  TempDir dir;
  CLogFile log;
  ASSERT_TRUE(log.SetLogPath(LogPathIn(dir).c_str(), true));
  const struct {
    int32_t lLevel;
    const char* szWord;
  } kLevels[] = {{LOG_LEVEL_INFO, "INFO:"},
                 {LOG_LEVEL_ERROR, "ERRO:"},
                 {LOG_LEVEL_FATAL, "FATAL:"},
                 {7, ""},
                 {-1, ""}};
  const time_t tBefore = std::time(nullptr);
  for (const auto& level : kLevels) {
    EXPECT_TRUE(log.WriteLine(level.lLevel, "text 1"));
  }
  const time_t tAfter = std::time(nullptr);

  const std::vector<std::string> lines = ReadLines(LogPathIn(dir));
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string stamp, rest;
    ASSERT_TRUE(SplitLogLine(lines[i], &stamp, &rest)) << lines[i];
    EXPECT_EQ(rest, std::string(kLevels[i].szWord) + "text 1");
    int millis = -1;
    const time_t tLine = StampToTime(stamp, &millis);
    EXPECT_GE(tLine, tBefore - 2) << stamp;
    EXPECT_LE(tLine, tAfter + 2) << stamp;
    EXPECT_GE(millis, 0);
    EXPECT_LE(millis, 999);
  }
}

// The local time of a second is reused within that second: across second
// boundaries every line still carries the time it was written at.
TEST(LogLine, TimeStampFollowsTheClockAcrossSeconds) {
  TempDir dir;
  CLogFile log;
  ASSERT_TRUE(log.SetLogPath(LogPathIn(dir).c_str(), true));
  std::vector<std::pair<time_t, time_t>> written;
  const time_t tEnd = NowSeconds() + 2;
  while (NowSeconds() <= tEnd) {
    const time_t tBefore = NowSeconds();
    ASSERT_TRUE(log.WriteLine(LOG_LEVEL_INFO, "tick"));
    written.emplace_back(tBefore, NowSeconds());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::vector<std::string> lines = ReadLines(LogPathIn(dir));
  ASSERT_EQ(lines.size(), written.size());
  int64_t llLastMs = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string stamp;
    ASSERT_TRUE(SplitLogLine(lines[i], &stamp, nullptr)) << lines[i];
    int millis = -1;
    const time_t tLine = StampToTime(stamp, &millis);
    EXPECT_GE(tLine, written[i].first) << stamp;
    EXPECT_LE(tLine, written[i].second) << stamp;
    const int64_t llMs = static_cast<int64_t>(tLine) * 1000 + millis;
    EXPECT_GE(llMs, llLastMs) << stamp;
    llLastMs = llMs;
  }
}

TEST(LogLine, RefusedWithoutTextOrStream) {
  TempDir dir;
  CLogFile log;
  EXPECT_FALSE(log.WriteLine(LOG_LEVEL_INFO, "no stream yet"));
  ASSERT_TRUE(log.SetLogPath(LogPathIn(dir).c_str(), true));
  EXPECT_FALSE(log.WriteLine(LOG_LEVEL_INFO, nullptr));
  EXPECT_EQ(ReadBytes(LogPathIn(dir)), "");
}

TEST(LogWrite, WritesFormattedInfoLines) {
  LogReader reader;
  LogWrite("ReConnect To Server ok.");
  LogWrite("CLocalSocket GetData enter \n");
  LogWrite("port %d, text %s", 3, "OPEN");
  LogWrite("%lld %zu %.1f", 1234567890123LL, static_cast<size_t>(42), 2.5);
  const std::vector<std::string> expected = {
      "INFO:ReConnect To Server ok.", "INFO:CLocalSocket GetData enter ", "",
      "INFO:port 3, text OPEN", "INFO:1234567890123 42 2.5"};
  EXPECT_EQ(reader.NewLines(), expected);
}

// Lines with only %s, %d and %% are formatted without the runtime's
// printf: the text must be what printf gives, at every edge.
TEST(LogWrite, SimpleConversionsGiveWhatPrintfGives) {
  LogReader reader;
  const std::string strLong(12000, 'z');
  LogWrite("%d|%d|%d|%d", 0, -1, INT32_MAX, INT32_MIN);
  LogWrite("%s%s|%s|", "", "a", "x%dy");
  LogWrite("100%% of %d%%", 7);
  LogWrite("%s", strLong.c_str());
  LogWrite("head %s tail %d", strLong.c_str(), 5);
  LogWrite("%d and %x", 10, 255u);  // another conversion: printf's way
  char szExpected[64];
  std::snprintf(szExpected, sizeof szExpected, "%d|%d|%d|%d", 0, -1, INT32_MAX,
                INT32_MIN);
  const std::vector<std::string> expected = {
      "INFO:" + std::string(szExpected),
      "INFO:a|x%dy|",
      "INFO:100% of 7%",
      "INFO:" + strLong.substr(0, 10239),
      "INFO:" + ("head " + strLong).substr(0, 10239),
      "INFO:10 and ff"};
  EXPECT_EQ(reader.NewLines(), expected);
}

TEST(LogWrite, PercentInTextIsWrittenVerbatim) {
  LogReader reader;
  LogWrite("data: %s", "100% %d %s %n %%");
  GetLogFile().WriteLine(LOG_LEVEL_INFO, "%n%s%x%");
  const std::vector<std::string> expected = {"INFO:data: 100% %d %s %n %%",
                                             "INFO:%n%s%x%"};
  EXPECT_EQ(reader.NewLines(), expected);
}

TEST(LogWrite, MessagesOfEveryLengthAreWholeUpTo10239Characters) {
  LogReader reader;
  std::string strLong;
  for (int i = 0; i < 20000; ++i) strLong += static_cast<char>('a' + i % 26);
  // Around the short stack buffer and around the 10240-byte limit.
  const size_t kLengths[] = {0,    1,     510,   511,   512,   513,
                             4000, 10238, 10239, 10240, 10241, 20000};
  for (size_t nLength : kLengths) {
    LogWrite("%s", strLong.substr(0, nLength).c_str());
  }
  LogWrite("next %d", 7);
  const std::vector<std::string> lines = reader.NewLines();
  ASSERT_EQ(lines.size(), std::size(kLengths) + 1);
  for (size_t i = 0; i < std::size(kLengths); ++i) {
    SCOPED_TRACE(kLengths[i]);
    EXPECT_EQ(lines[i], "INFO:" + strLong.substr(
                                      0, std::min<size_t>(kLengths[i], 10239)));
  }
  EXPECT_EQ(lines.back(), "INFO:next 7");
}

// Needs a process of its own (as ctest runs every case): the log must not
// have been opened yet.
TEST(LogWrite, LinesBeforeThePathIsSetAreDropped) {
  // ctest runs each test in a process of its own; run with the others in
  // one process, an earlier test has opened the log.
  if (GetLogFile().IsOpen()) GTEST_SKIP() << "the process's log is open";
  TempDir dir;
  LogWrite("too early");
  // Nothing is formatted while the log is closed: formatting this argument
  // would read from an address no program may read.
  const char* const szUnreadable = reinterpret_cast<const char*>(16);
  LogWrite("too early: %s", szUnreadable);
  EXPECT_EQ(LogDataText(szUnreadable, 5), "");
  EXPECT_FALSE(GetLogFile().WriteLine(LOG_LEVEL_INFO, "also too early"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  ASSERT_TRUE(InitLogFile(dir.Path().c_str()));
  LogWrite("in time");
  EXPECT_EQ(WellFormedTexts(LogPathIn(dir)),
            std::vector<std::string>{"INFO:in time"});
}

TEST(LogOpen, SizeRuleDecidesBetweenAppendingAndEmptying) {
  const struct {
    const char* szName;
    long lExisting;  // -1: no file
    bool bKept;
  } kCases[] = {{"missing file is created", -1, false},
                {"empty file", 0, true},
                {"exactly 102400 bytes", 102400, true},
                {"102401 bytes", 102401, false},
                {"far larger", 300000, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    const std::string strOld =
        c.lExisting < 0 ? ""
                        : std::string(static_cast<size_t>(c.lExisting), 'x');
    if (c.lExisting >= 0) qern_test::WriteBytes(LogPathIn(dir), strOld);
    CLogFile log;
    ASSERT_TRUE(log.SetLogPath(LogPathIn(dir).c_str(), true));
    ASSERT_TRUE(log.WriteLine(LOG_LEVEL_INFO, "marker"));

    const std::string strNow = ReadBytes(LogPathIn(dir));
    const std::string strKept = c.bKept ? strOld : "";
    ASSERT_GT(strNow.size(), strKept.size());
    EXPECT_EQ(strNow.compare(0, strKept.size(), strKept), 0);
    std::string rest;
    EXPECT_TRUE(SplitLogLine(strNow.substr(strKept.size()), nullptr, &rest));
    EXPECT_EQ(rest.substr(0, 11), "INFO:marker");
  }
}

namespace {

// Number in "INFO:n <padding>" lines.
int LineNumber(const std::string& strText) {
  int n = -1;
  std::sscanf(strText.c_str(), "INFO:%d", &n);
  return n;
}

int64_t SizeOf(const std::string& strPath) {
  std::error_code error;
  const auto size = std::filesystem::file_size(strPath, error);
  return error ? -1 : static_cast<int64_t>(size);
}

}  // namespace

// While running, the file never grows past its bound: the line that would
// take it past moves the file to QERNSMgr.log.1 (replacing an older one) and
// starts an empty one. Lines stay whole and in order across the two files.
TEST(LogBound, StartsAfreshKeepingThePreviousFile) {
  const struct {
    const char* szName;
    size_t nExisting;  // bytes already in the file when it is opened
  } kCases[] = {{"new file", 0}, {"appended file counts", 3000}};
  constexpr int64_t kBound = 4096;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    const std::string strPath = LogPathIn(dir);
    const std::string strKept = strPath + ".1";
    const std::string strOld =
        c.nExisting == 0 ? ""
                         : "[2011-03-04 05:06:07:089] INFO:old " +
                               std::string(c.nExisting - 36, 'o') + "\n";
    if (c.nExisting > 0) qern_test::WriteBytes(strPath, strOld);
    CLogFile log;
    log.SetSizeBound(kBound);
    ASSERT_TRUE(log.SetLogPath(strPath.c_str(), true));
    int lFirstRotation = -1;
    for (int i = 0; i < 300; ++i) {
      const std::string strText = std::to_string(i) + " " +
                                  std::string(static_cast<size_t>(i % 90), 'p');
      ASSERT_TRUE(log.WriteLine(LOG_LEVEL_INFO, strText.c_str()));
      ASSERT_LE(SizeOf(strPath), kBound) << "after line " << i;
      if (lFirstRotation < 0 && SizeOf(strKept) >= 0) lFirstRotation = i;
    }
    ASSERT_GT(lFirstRotation, 0);
    // Bytes already in the file count: it fills sooner (about 65 lines fit
    // into an empty file, about 24 after the old 3000 bytes).
    if (c.nExisting > 0) {
      EXPECT_LT(lFirstRotation, 40);
    } else {
      EXPECT_GT(lFirstRotation, 40);
    }

    const std::vector<std::string> kept = WellFormedTexts(strKept);
    const std::vector<std::string> current = WellFormedTexts(strPath);
    ASSERT_FALSE(kept.empty());
    ASSERT_FALSE(current.empty());
    EXPECT_LE(SizeOf(strKept), kBound);
    // The kept file was full: the current file's first line did not fit.
    const int64_t llFirstLine =
        static_cast<int64_t>(ReadLines(strPath).front().size()) + 1;
    EXPECT_GT(SizeOf(strKept) + llFirstLine, kBound);
    // Several rotations happened: .1 is the latest previous part only.
    EXPECT_GT(LineNumber(kept.front()), 0);
    int lNext = LineNumber(kept.front());
    for (const auto* part : {&kept, &current}) {
      for (const std::string& text : *part)
        EXPECT_EQ(LineNumber(text), lNext++);
    }
    EXPECT_EQ(lNext, 300);
  }
}

// A device or a FIFO at the log's name is written to past the bound but
// never moved aside: the rotation would rename the node itself (as root,
// a plain file would then stand where /dev/null was).
TEST(LogBound, ANameThatIsNoPlainFileIsNeverMovedAside) {
  TempDir dir;
  std::string strWhy;
  const std::string strPath = qern_test::MakeNonFileIn(dir.Path(), &strWhy);
  if (strPath.empty()) GTEST_SKIP() << strWhy;
  CLogFile log;
  log.SetSizeBound(1024);
  ASSERT_TRUE(log.SetLogPath(strPath.c_str(), true));
  constexpr int kLines = 100;  // about 6 KB: 6 bounds, within a FIFO
  for (int i = 0; i < kLines; ++i)
    ASSERT_TRUE(
        log.WriteLine(LOG_LEVEL_INFO, ("line " + std::to_string(i)).c_str()));
  EXPECT_FALSE(std::filesystem::exists(strPath + ".1"));
  EXPECT_FALSE(std::filesystem::is_regular_file(strPath));
  std::string strBytes;
  if (qern_test::TakeWhatWaits(strPath, &strBytes)) {
    std::vector<std::string> texts;
    size_t nAt = 0;
    for (size_t nEnd; (nEnd = strBytes.find('\n', nAt)) != std::string::npos;
         nAt = nEnd + 1) {
      std::string strStamp, strRest;
      ASSERT_TRUE(qern_test::SplitLogLine(strBytes.substr(nAt, nEnd - nAt),
                                          &strStamp, &strRest));
      texts.push_back(strRest);
    }
    ASSERT_EQ(static_cast<size_t>(kLines), texts.size());
    for (int i = 0; i < kLines; ++i)
      EXPECT_EQ("INFO:line " + std::to_string(i),
                texts[static_cast<size_t>(i)]);
  }
}

TEST(LogBound, ConcurrentWritersStayUnderTheBound) {
  TempDir dir;
  const std::string strPath = LogPathIn(dir);
  constexpr int64_t kBound = 16384;
  CLogFile log;
  log.SetSizeBound(kBound);
  ASSERT_TRUE(log.SetLogPath(strPath.c_str(), true));
  constexpr int kThreads = 6;
  constexpr int kLines = 400;
  std::atomic<int64_t> llLargest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string strText =
            "T" + std::to_string(t) + " L" + std::to_string(i) + " " +
            std::string(static_cast<size_t>(i % 200), 'c');
        log.WriteLine(LOG_LEVEL_INFO, strText.c_str());
        const int64_t llNow = SizeOf(strPath);
        int64_t llSeen = llLargest.load();
        while (llNow > llSeen &&
               !llLargest.compare_exchange_weak(llSeen, llNow)) {
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(llLargest.load(), kBound);
  EXPECT_GT(llLargest.load(), kBound / 2);
  // Each thread's lines in the last two files keep their order and are whole.
  std::map<int, int> lastLine;
  for (const std::string& file : {strPath + ".1", strPath}) {
    for (const std::string& text : WellFormedTexts(file)) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(text.c_str(), "INFO:T%d L%d ", &t, &i), 2) << text;
      EXPECT_EQ(text, "INFO:T" + std::to_string(t) + " L" + std::to_string(i) +
                          " " + std::string(static_cast<size_t>(i % 200), 'c'));
      auto found = lastLine.find(t);
      if (found != lastLine.end()) {
        EXPECT_GT(i, found->second);
      }
      lastLine[t] = i;
    }
  }
}

TEST(LogOpen, SameDirectoryTwiceOpensOnce) {
  TempDir dir;
  ASSERT_TRUE(InitLogFile(dir.Path().c_str()));
  // Beyond the size rule: a second open would empty the file.
  const std::string strChunk(6000, 'y');
  for (int i = 0; i < 20; ++i) LogWrite("%d %s", i, strChunk.c_str());
  ASSERT_TRUE(InitLogFile(dir.Path().c_str()));
  LogWrite("after");
  const std::vector<std::string> texts = WellFormedTexts(LogPathIn(dir));
  ASSERT_EQ(texts.size(), 21u);
  EXPECT_EQ(texts.front(), "INFO:0 " + strChunk);
  EXPECT_EQ(texts.back(), "INFO:after");
}

TEST(LogOpen, FailedOpenReportsAndIsTriedAgain) {
  TempDir dir;
  const std::string strMissing = dir.File("later");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(InitLogFile(strMissing.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Log file open failed!\n");
  EXPECT_FALSE(GetLogFile().WriteLine(LOG_LEVEL_INFO, "closed"));

  // The same directory, still missing: still a failure, not a quiet success.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(InitLogFile(strMissing.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Log file open failed!\n");

  // Once the directory exists the same call opens the log.
  std::filesystem::create_directory(strMissing);
  ASSERT_TRUE(InitLogFile(strMissing.c_str()));
  LogWrite("open now");
  EXPECT_EQ(WellFormedTexts(GetLogFile().GetLogPath()),
            std::vector<std::string>{"INFO:open now"});
}

TEST(LogPath, BuiltFromTheDirectory) {
  TempDir dir;
  const char cSep = qern_test::AppendedSeparator();
  const std::string strName = "QERNSMgr.log";
  const std::string strSepName = std::string(1, cSep) + strName;
  // Everything below a directory that does not exist: no case can open.
  const std::string strBase = dir.File("missing") + "/";
  auto padded = [&](size_t nLen, const char* szEnd) {
    std::string s = strBase;
    s.resize(nLen - std::strlen(szEnd), 'd');
    return s + szEnd;
  };
  std::vector<qern_test::PathCase> cases =
      qern_test::SeparatorCases(dir.Path());
  using qern_test::OpenOutcome;
  const std::vector<qern_test::PathCase> kLengthCases = {
      {"246 characters: the whole name fits", padded(246, ""),
       padded(246, "") + strSepName, OpenOutcome::kFails},
      {"247 ending in a slash: the whole name fits", padded(247, "/"),
       padded(247, "/") + strName, OpenOutcome::kFails},
      {"248 ending in a slash: name cut", padded(248, "/"),
       padded(248, "/") + strName.substr(0, 11), OpenOutcome::kFails},
      {"250 characters: 9 characters of the name", padded(250, ""),
       padded(250, "") + strSepName.substr(0, 9), OpenOutcome::kFails},
      {"259 characters: nothing appended", padded(259, ""), padded(259, ""),
       OpenOutcome::kFails},
      {"300 characters: directory cut to 259", padded(300, ""),
       padded(300, "").substr(0, 259), OpenOutcome::kFails},
  };
  cases.insert(cases.end(), kLengthCases.begin(), kLengthCases.end());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.strName);
    testing::internal::CaptureStdout();
    const bool bOpened = InitLogFile(c.strDir.c_str());
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(GetLogFile().GetLogPath(), c.strExpected);
    EXPECT_LE(GetLogFile().GetLogPath().size(), 259u);
    if (c.outcome == OpenOutcome::kOpens) {
      EXPECT_TRUE(bOpened);
      EXPECT_EQ(strOut, "");
    } else if (c.outcome == OpenOutcome::kFails) {
      EXPECT_FALSE(bOpened);
      EXPECT_EQ(strOut, "Log file open failed!\n");
    }
  }
}

TEST(LogPath, EmptyDirectoryMeansTheCurrentOne) {
  testing::internal::CaptureStdout();
  InitLogFile("");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(GetLogFile().GetLogPath(), "QERNSMgr.log");
}

TEST(LogPath, FileNameGoesIntoTheTemporaryDirectory) {
  TempDir dir;
  const std::string strTemp =
      dir.Path() + std::string(1, qern_test::AppendedSeparator());
  qern_test::SetTempDirSetting(strTemp.c_str());
  ASSERT_EQ(std::string(GetTempDir()), strTemp);

  CLogFile log;
  ASSERT_TRUE(log.SetLogPath("other.log", false));
  EXPECT_EQ(log.GetLogPath(), strTemp + "other.log");
  ASSERT_TRUE(InitLogFile(nullptr));
  EXPECT_EQ(GetLogFile().GetLogPath(), strTemp + "QERNSMgr.log");
  LogWrite("in temp");
  EXPECT_EQ(WellFormedTexts(strTemp + "QERNSMgr.log"),
            std::vector<std::string>{"INFO:in temp"});
  qern_test::RestoreTempDirSetting();
}

TEST(LogPath, TemporaryDirectoryEndsInASeparator) {
  for (const auto& c : qern_test::TempDirCases()) {
    SCOPED_TRACE(c.strName);
    qern_test::SetTempDirSetting(c.szSetting);
    EXPECT_EQ(std::string(GetTempDir()), c.strExpected);
  }
  qern_test::RestoreTempDirSetting();
}

TEST(LogConcurrency, WritersGiveWholeLines) {
  LogReader reader;
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths vary so that lines cross the stream's buffer boundaries.
        const std::string strPad(static_cast<size_t>((i * 37 + t * 101) % 3000),
                                 static_cast<char>('a' + t));
        LogWrite("T%d L%d %s END", t, i, strPad.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::map<int, int> nextLine;
  int lCount = 0;
  for (const std::string& text : WellFormedTexts(reader.LogPath())) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "INFO:T%d L%d ", &t, &i), 2) << text;
    const std::string strPad(static_cast<size_t>((i * 37 + t * 101) % 3000),
                             static_cast<char>('a' + t));
    EXPECT_EQ(text, "INFO:T" + std::to_string(t) + " L" + std::to_string(i) +
                        " " + strPad + " END");
    // Each thread's lines keep their order.
    EXPECT_EQ(i, nextLine[t]++);
    ++lCount;
  }
  EXPECT_EQ(lCount, kThreads * kLines);
}

TEST(LogConcurrency, RepointingWhileOthersWrite) {
  TempDir dirA, dirB;
  ASSERT_TRUE(InitLogFile(dirA.Path().c_str()));
  std::atomic<bool> bStop{false};
  std::atomic<int64_t> llCalls{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&bStop, &llCalls, t] {
      int i = 0;
      while (!bStop.load()) {
        LogWrite("writer %d line %d", t, i++);
        ++llCalls;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(InitLogFile((round % 2 ? dirA : dirB).Path().c_str()));
  }
  // Lines dropped while the log was being re-pointed are lost; a file
  // reopened past the size rule was emptied. Some calls that start after
  // the last re-pointing (at most one per writer began before it) leave
  // lines for certain.
  const int64_t llAtLastOpen = llCalls.load();
  while (llCalls.load() < llAtLastOpen + 8) std::this_thread::yield();
  bStop = true;
  for (std::thread& thread : writers) thread.join();
  LogWrite("last");

  size_t nLines = 0;
  for (const TempDir* dir : {&dirA, &dirB}) {
    for (const std::string& text : WellFormedTexts(LogPathIn(*dir))) {
      int t = -1, i = -1;
      if (text == "INFO:last") continue;
      EXPECT_EQ(std::sscanf(text.c_str(), "INFO:writer %d line %d", &t, &i), 2)
          << text;
      ++nLines;
    }
  }
  EXPECT_GT(nLines, 0u);
  EXPECT_EQ(WellFormedTexts(LogPathIn(dirA)).back(), "INFO:last");
}

// A symbolic link at the log's name is never followed: Init neither writes
// nor empties (nor creates) what it points to, and says why.
TEST(LogOpen, SymbolicLinkAtTheNameIsRefused) {
  const struct {
    const char* szName;
    bool bTargetExists;
  } kCases[] = {{"link to a large file", true}, {"dangling link", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szName);
    TempDir dir, elsewhere;
    const std::string strTarget = elsewhere.File("precious");
    // Beyond the size rule: following the link would empty it.
    const std::string strPrecious(200 * 1024, 'p');
    if (c.bTargetExists) qern_test::WriteBytes(strTarget, strPrecious);
    std::string strWhy;
    if (!qern_test::MakeFileLink(strTarget, LogPathIn(dir), &strWhy)) {
      GTEST_SKIP() << "no symbolic links here: " << strWhy;
    }
    for (int lAttempt = 0; lAttempt < 2; ++lAttempt) {
      testing::internal::CaptureStdout();
      EXPECT_FALSE(InitLogFile(dir.Path().c_str()));
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                "Log file open failed: the log file is a symbolic link, not "
                "followed!\n");
      LogWrite("not written anywhere");
      EXPECT_FALSE(GetLogFile().IsOpen());
    }
    EXPECT_TRUE(std::filesystem::is_symlink(LogPathIn(dir)));
    if (c.bTargetExists) {
      EXPECT_EQ(ReadBytes(strTarget), strPrecious);
    } else {
      EXPECT_FALSE(std::filesystem::exists(strTarget));
    }
  }
}

namespace {

// Lines "INFO:<tag> <n> <padding>" as written below.
std::string BatchLine(const std::string& strTag, int n) {
  return strTag + " " + std::to_string(n) + " " +
         std::string(static_cast<size_t>(n * 7 % 40), 'b');
}

}  // namespace

// Inside a scope a thread's lines wait for the next flush point: LogFlush,
// the end of a scope (a nested one too), a line written at once on the same
// log. Outside a scope each line is written at once. Order never changes.
TEST(LogBatch, LinesWaitForTheNextFlushPointInOrder) {
  LogReader reader;
  using Lines = std::vector<std::string>;
  LogWrite("at once");
  EXPECT_EQ(reader.NewLines(), Lines{"INFO:at once"});
  {
    CLogBatchScope scope;
    LogWrite("one");
    LogWrite("two %d", 2);
    EXPECT_EQ(reader.NewLines(), Lines{});
    LogFlush();
    EXPECT_EQ(reader.NewLines(), (Lines{"INFO:one", "INFO:two 2"}));
    LogFlush();  // nothing collected: nothing written
    EXPECT_EQ(reader.NewLines(), Lines{});
    LogWrite("three");
    {
      CLogBatchScope inner;
      LogWrite("four");
    }
    EXPECT_EQ(reader.NewLines(), (Lines{"INFO:three", "INFO:four"}));
    LogWrite("five");
    GetLogFile().WriteLine(LOG_LEVEL_ERROR, "six");
    EXPECT_EQ(reader.NewLines(), (Lines{"INFO:five", "ERRO:six"}));
    LogWrite("seven");
    EXPECT_EQ(reader.NewLines(), Lines{});
  }
  EXPECT_EQ(reader.NewLines(), Lines{"INFO:seven"});
  LogWrite("at once again");
  EXPECT_EQ(reader.NewLines(), Lines{"INFO:at once again"});
}

// Threads collecting and flushing at their own pace: every line whole,
// every thread's lines in order, none lost, the longest too.
TEST(LogBatch, ConcurrentBatchesKeepEachThreadsOrder) {
  LogReader reader;
  constexpr int kThreads = 6;
  constexpr int kLines = 400;
  const std::string strLong(10239 - 20, 'L');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &strLong] {
      CLogBatchScope scope;
      for (int i = 0; i < kLines; ++i) {
        LogWrite("T%d L%d %s", t, i,
                 i % 50 == 49 ? strLong.c_str()
                              : BatchLine("p", i * (t + 1)).c_str());
        if (i % (7 + t) == 0) LogFlush();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::map<int, int> nextLine;
  int lCount = 0;
  for (const std::string& text : WellFormedTexts(reader.LogPath())) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "INFO:T%d L%d ", &t, &i), 2) << text;
    EXPECT_EQ(text, "INFO:T" + std::to_string(t) + " L" + std::to_string(i) +
                        " " +
                        (i % 50 == 49 ? strLong : BatchLine("p", i * (t + 1))));
    EXPECT_EQ(i, nextLine[t]++);
    ++lCount;
  }
  EXPECT_EQ(lCount, kThreads * kLines);
}

// A batch that does not fit is split at a line: what fits completes the
// file, which is kept as .1, and the rest starts the new one. The bound
// holds after every batch.
TEST(LogBatch, BoundAndStartingAfreshStayExactForBatches) {
  LogReader reader;
  const std::string strPath = reader.LogPath();
  const std::string strKept = strPath + ".1";
  constexpr int64_t kBound = 4096;
  GetLogFile().SetSizeBound(kBound);
  constexpr int kLines = 600;
  {
    CLogBatchScope scope;
    for (int i = 0; i < kLines; ++i) {
      LogWrite("%s", BatchLine("n", i).c_str());
      // Batches of 5 lines, then of 150 (about 9 KB: more than the whole
      // bound, so one batch starts the file afresh twice).
      if (i < 150 ? i % 5 == 4 : i % 150 == 149) {
        LogFlush();
        ASSERT_LE(SizeOf(strPath), kBound) << "after line " << i;
        ASSERT_LE(SizeOf(strKept), kBound) << "after line " << i;
      }
    }
  }
  const std::vector<std::string> kept = WellFormedTexts(strKept);
  const std::vector<std::string> current = WellFormedTexts(strPath);
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(current.empty());
  // The kept file was full: the current file's first line did not fit.
  const int64_t llFirstLine =
      static_cast<int64_t>(ReadLines(strPath).front().size()) + 1;
  EXPECT_GT(SizeOf(strKept) + llFirstLine, kBound);
  int lNext = -1;
  std::sscanf(kept.front().c_str(), "INFO:n %d", &lNext);
  ASSERT_GT(lNext, 0);
  for (const auto* part : {&kept, &current}) {
    for (const std::string& text : *part) {
      EXPECT_EQ(text, "INFO:" + BatchLine("n", lNext));
      ++lNext;
    }
  }
  EXPECT_EQ(lNext, kLines);
}
