#include "runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "log/log_file.h"
#include "test_util.h"

using qern_test::ElapsedMs;
using qern_test::LogCapture;
using qern_test::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWait = 5000;  // ms; generous bound for anything to happen

struct Record {
  explicit Record(int lId) : lId(lId) { ++s_lAlive; }
  ~Record() { --s_lAlive; }
  int lId;
  std::thread::id reader;
  static std::atomic<int> s_lAlive;
};
std::atomic<int> Record::s_lAlive{0};

using Pool = CThreadPool<Record>;

// The instrumented source: the get-data call blocks until the test pushes a
// record or closes the source; the processing call can be held at a gate.
// Like the pipe read and the callbacks they stand in for, both write the
// thread's collected log lines before they block.
class Source {
 public:
  ~Source() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Record* p : m_pending) delete p;
  }

  static Record* GetData(void* pContext) {
    return static_cast<Source*>(pContext)->Get();
  }
  static void ProcessData(Record* pRecord, void* pContext) {
    static_cast<Source*>(pContext)->Process(pRecord);
  }

  void Push(int lId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.push_back(new Record(lId));
    m_cv.notify_all();
  }
  void Close() { Signal(m_bClosed); }
  // The next get-data call returns nothing at once (a lost source).
  void ReturnNothingOnce() { Signal(m_bNothingOnce); }
  std::vector<int> ProcessedIds() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_processedIds;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
  }
  void HoldProcessing() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bGateOpen = false;
  }
  void ReleaseProcessing() { Signal(m_bGateOpen); }

  std::atomic<int> lInGet{0}, lMaxInGet{0}, lGetCalls{0};
  std::atomic<int> lProcessing{0}, lMaxProcessing{0}, lProcessed{0};
  std::atomic<int> lForeignProcessor{0};  // processed off its reading thread
  std::set<std::thread::id> processors;   // under m_mutex

  std::set<std::thread::id> Processors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return processors;
  }

 private:
  static void RaiseMax(std::atomic<int>& max, int lValue) {
    int lSeen = max;
    while (lValue > lSeen && !max.compare_exchange_weak(lSeen, lValue)) {
    }
  }
  void Signal(bool& bFlag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bFlag = true;
    m_cv.notify_all();
  }

  Record* Get() {
    LogFlush();
    ++lGetCalls;
    RaiseMax(lMaxInGet, ++lInGet);
    Record* pRecord = nullptr;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait(lock, [&] {
        return !m_pending.empty() || m_bClosed || m_bNothingOnce;
      });
      if (m_bNothingOnce) {
        m_bNothingOnce = false;
      } else if (!m_pending.empty()) {
        pRecord = m_pending.front();
        m_pending.pop_front();
        pRecord->reader = std::this_thread::get_id();
      }
    }
    --lInGet;
    return pRecord;
  }

  void Process(Record* pRecord) {
    if (pRecord->reader != std::this_thread::get_id()) ++lForeignProcessor;
    RaiseMax(lMaxProcessing, ++lProcessing);
    LogFlush();
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      processors.insert(std::this_thread::get_id());
      m_processedIds.push_back(pRecord->lId);
      m_cv.wait(lock, [&] { return m_bGateOpen; });
    }
    --lProcessing;
    ++lProcessed;
    delete pRecord;
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Record*> m_pending;
  bool m_bClosed = false;
  bool m_bNothingOnce = false;
  bool m_bGateOpen = true;
  std::vector<int> m_processedIds;
};

// The port manager's teardown: wake the reader, stop, join, destroy.
void StopLikeThePortManager(std::unique_ptr<Pool>& pPool, Source& source) {
  source.Close();
  pPool->End_All_Threads(5, true);
  EXPECT_TRUE(pPool->WaitForWorkers(kWait));
  pPool.reset();
  EXPECT_EQ(0u, Pool::LiveWorkerObjects());
}

// Starts a pool of four and waits until one worker reads and three follow.
std::unique_ptr<Pool> StartFour(Source& source, const LogCapture& log) {
  auto pPool = std::make_unique<Pool>(4);
  EXPECT_TRUE(pPool->Init(&Source::GetData, &Source::ProcessData, &source));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return log.Count("CThreadPool<T>::Task_Thread") == 4 &&
               source.lInGet == 1;
      },
      kWait));
  return pPool;
}

}  // namespace

TEST(ThreadPoolInit, RefusesNullCallsAndASecondInit) {
  LogCapture log;
  Source source;
  {
    Pool pool(4);
    EXPECT_FALSE(pool.Init(nullptr, &Source::ProcessData, &source));
    EXPECT_FALSE(pool.Init(&Source::GetData, nullptr, &source));
    EXPECT_EQ(0u, Pool::LiveWorkerObjects());
    EXPECT_EQ(0, log.CountPrefix("pMyThread = "));
    EXPECT_FALSE(Pool::s_bRunning);
  }
  auto pPool = std::make_unique<Pool>(4);
  ASSERT_TRUE(pPool->Init(&Source::GetData, &Source::ProcessData, &source));
  EXPECT_TRUE(Pool::s_bRunning);
  EXPECT_NE(nullptr, Pool::s_pCallbacks.load());
  EXPECT_EQ(1, log.Count("CThreadPool<T>::Create_Threads ok"));
  EXPECT_FALSE(pPool->Init(&Source::GetData, &Source::ProcessData, &source));
  EXPECT_EQ(4u, Pool::LiveWorkerObjects());
  StopLikeThePortManager(pPool, source);
  EXPECT_FALSE(Pool::s_bRunning);
  EXPECT_EQ(nullptr, Pool::s_pCallbacks.load());
}

TEST(ThreadPoolInit, ZeroThreadsSucceedsWithNoWorker) {
  LogCapture log;
  Source source;
  auto pPool = std::make_unique<Pool>(0);
  EXPECT_TRUE(pPool->Init(&Source::GetData, &Source::ProcessData, &source));
  EXPECT_EQ(1, log.Count("CThreadPool<T>::Create_Threads ok"));
  EXPECT_EQ(0u, Pool::LiveWorkerObjects());
  EXPECT_EQ(0, source.lGetCalls.load());
  StopLikeThePortManager(pPool, source);
}

std::vector<int> Ids(int lFrom, int lTo) {
  std::vector<int> ids;
  for (int i = lFrom; i < lTo; ++i) ids.push_back(i);
  return ids;
}

// Records arriving one by one and in bursts: one reader at a time, records
// processed in the order read, never two at once.
TEST(ThreadPoolReading, RecordsAreProcessedInReadOrderOneAtATime) {
  LogCapture log;
  Source source;
  auto pPool = StartFour(source, log);
  source.Push(0);
  ASSERT_TRUE(WaitUntil([&] { return source.lProcessed == 1; }, kWait));
  for (int i = 1; i < 300; ++i) {
    source.Push(i);
    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WaitUntil([&] { return source.lProcessed == 300; }, kWait));
  EXPECT_EQ(Ids(0, 300), source.ProcessedIds());
  EXPECT_EQ(1, source.lMaxInGet.load());
  EXPECT_EQ(1, source.lMaxProcessing.load());
  EXPECT_EQ(0, Record::s_lAlive.load());
  StopLikeThePortManager(pPool, source);
}

// A record whose processing does not end does not stop reading: a follower
// takes the reading role, what follows is read and queued, and processed
// in order once it ends.
TEST(ThreadPoolReading, ReadingGoesOnWhileProcessingIsHeld) {
  LogCapture log;
  Source source;
  auto pPool = StartFour(source, log);
  source.HoldProcessing();
  for (int i = 0; i < 20; ++i) source.Push(i);
  ASSERT_TRUE(WaitUntil([&] { return source.Pending() == 0; }, kWait));
  ASSERT_TRUE(WaitUntil([&] { return source.lInGet == 1; }, kWait));
  EXPECT_EQ(1, source.lProcessing.load());
  EXPECT_EQ("CThreadPool::Elect_New_Leader(),m_deque_pt_idle.size = 3",
            log.Find("CThreadPool::Elect_New_Leader()"));
  EXPECT_EQ(1, log.CountPrefix("CThreadPool::Elect_New_Leader()"));
  source.ReleaseProcessing();
  ASSERT_TRUE(WaitUntil([&] { return source.lProcessed == 20; }, kWait));
  EXPECT_EQ(Ids(0, 20), source.ProcessedIds());
  EXPECT_EQ(1, source.lMaxProcessing.load());
  StopLikeThePortManager(pPool, source);
}

// At the bound of queued records the reader waits: nothing more is read
// until the processor takes one; then everything arrives, in order.
TEST(ThreadPoolReading, AFullQueueStopsReadingUntilARecordIsTaken) {
  LogCapture log;
  Source source;
  auto pPool = StartFour(source, log);
  source.HoldProcessing();
  const int lTotal = static_cast<int>(POOL_MAX_QUEUED_RECORDS) + 10;
  for (int i = 0; i < lTotal; ++i) source.Push(i);
  // One in processing, the bound queued, one read and waiting for room.
  const size_t lLeft = static_cast<size_t>(lTotal) - 2 -
                       static_cast<size_t>(POOL_MAX_QUEUED_RECORDS);
  ASSERT_TRUE(WaitUntil([&] { return source.Pending() == lLeft; }, kWait));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(lLeft, source.Pending());
  EXPECT_EQ(0, source.lInGet.load());
  source.ReleaseProcessing();
  ASSERT_TRUE(WaitUntil([&] { return source.lProcessed == lTotal; }, kWait));
  EXPECT_EQ(Ids(0, lTotal), source.ProcessedIds());
  StopLikeThePortManager(pPool, source);
}

// A get-data call that brings nothing: "to GetData ,NoData" once, then the
// leader sleeps (no retry) until the source is ready again.
TEST(ThreadPoolReading, AnEmptyReadSleepsUntilTheSourceIsReady) {
  LogCapture log;
  Source source;
  auto pPool = StartFour(source, log);
  const int lCalls = source.lGetCalls;
  source.ReturnNothingOnce();
  ASSERT_TRUE(
      WaitUntil([&] { return log.Count("to GetData ,NoData") == 1; }, kWait));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(lCalls, source.lGetCalls.load());
  EXPECT_EQ(1, log.Count("to GetData ,NoData"));
  pPool->DataSourceReady();
  ASSERT_TRUE(WaitUntil([&] { return source.lInGet == 1; }, kWait));
  source.Push(4);
  ASSERT_TRUE(WaitUntil([&] { return source.lProcessed == 1; }, kWait));
  StopLikeThePortManager(pPool, source);
}

// Graceful stop while the reader is blocked: the followers end at once,
// the stop gives up after about 110 ms, and the record the reader brings
// back afterwards is released unprocessed.
TEST(ThreadPoolStop, GracefulStopWithBlockedReader) {
  LogCapture log;
  Source source;
  auto pPool = StartFour(source, log);
  const Clock::time_point t0 = Clock::now();
  pPool->End_All_Threads(5, true);
  const int64_t lMs = ElapsedMs(t0);
  EXPECT_GE(lMs, 100);
  EXPECT_LT(lMs, 110 * 5);
  EXPECT_EQ(1, log.Count("end all task_thread timeout!"));
  EXPECT_EQ(0, log.Count("all task_thread ended nicely!"));
  EXPECT_EQ(3, log.Count("CThreadPool::Task_Thread() one ended "));
  EXPECT_EQ(3, log.Count("CThreadPool::Task_Thread() one exit"));
  EXPECT_FALSE(Pool::s_bRunning);
  EXPECT_FALSE(pPool->WaitForWorkers(50));  // the reader is still out
  EXPECT_EQ(1, source.lInGet.load());

  source.Push(7);
  EXPECT_TRUE(pPool->WaitForWorkers(kWait));
  EXPECT_EQ(0, Record::s_lAlive.load());
  EXPECT_EQ(0, source.lProcessed.load());
  EXPECT_EQ(0, source.lProcessing.load());
  pPool.reset();
  EXPECT_EQ(0u, Pool::LiveWorkerObjects());
}

// A reader still in the get-data call when its pool is destroyed comes back
// after a new pool was created and initialised: its record is released
// unprocessed, the new pool never sees it, and its thread object is freed.
TEST(ThreadPoolStop, LateReaderAfterDestructionNeverReachesTheNextPool) {
  LogCapture log;
  Source oldSource;
  auto pOld = StartFour(oldSource, log);
  pOld->End_All_Threads(5, true);
  EXPECT_FALSE(pOld->WaitForWorkers(50));
  pOld.reset();
  EXPECT_EQ(1u, Pool::LiveWorkerObjects());  // the reader, still out

  Source newSource;
  auto pNew = std::make_unique<Pool>(4);
  ASSERT_TRUE(pNew->Init(&Source::GetData, &Source::ProcessData, &newSource));
  ASSERT_TRUE(WaitUntil([&] { return newSource.lInGet == 1; }, kWait));

  oldSource.Push(99);
  ASSERT_TRUE(WaitUntil([&] { return Record::s_lAlive == 0; }, kWait));
  ASSERT_TRUE(WaitUntil([&] { return Pool::LiveWorkerObjects() == 4; }, kWait));
  EXPECT_EQ(0, oldSource.lProcessed.load());
  EXPECT_EQ(1, oldSource.lGetCalls.load());  // it did not read again

  newSource.Push(1);
  ASSERT_TRUE(WaitUntil([&] { return newSource.lProcessed == 1; }, kWait));
  EXPECT_EQ(0, newSource.lForeignProcessor.load());
  EXPECT_EQ(1, newSource.lMaxInGet.load());
  StopLikeThePortManager(pNew, newSource);
}

// The forced stop ends the followers where they wait; the reader, inside
// the get-data call, cannot be ended there and leaves when the call
// returns, releasing its record unprocessed.
TEST(ThreadPoolStop, ForcedStopEndsWaitingWorkersAndTheReaderOnReturn) {
  LogCapture log;
  Source source;
  auto pPool = StartFour(source, log);
  pPool->End_All_Threads(0, false);
  EXPECT_EQ(1, log.Count("kill all thread now"));
  EXPECT_EQ(0, log.Count("CThreadPool::Task_Thread() one exit"));
  EXPECT_EQ(1, source.lInGet.load());
  EXPECT_FALSE(pPool->WaitForWorkers(50));
  EXPECT_EQ(1u, Pool::LiveWorkerObjects());  // the three ended are released

  source.Push(5);
  EXPECT_TRUE(pPool->WaitForWorkers(kWait));
  EXPECT_EQ(0, Record::s_lAlive.load());
  EXPECT_EQ(0, source.lProcessed.load());
  EXPECT_EQ(1, source.lGetCalls.load());
  pPool.reset();
  EXPECT_EQ(0u, Pool::LiveWorkerObjects());
}

// A pool destroyed without a stop leaves nothing running on: its followers
// end, and its reader gives up its record and itself when it comes back.
TEST(ThreadPoolStop, DestroyedWithoutStopLeavesNoWorkerBehind) {
  LogCapture log;
  Source source;
  auto pPool = StartFour(source, log);
  pPool.reset();
  EXPECT_FALSE(Pool::s_bRunning);
  EXPECT_EQ(nullptr, Pool::s_pCallbacks.load());
  ASSERT_TRUE(WaitUntil(
      [&] { return log.Count("CThreadPool::Task_Thread() one exit") == 3; },
      kWait));
  ASSERT_TRUE(WaitUntil([&] { return Pool::LiveWorkerObjects() == 1; }, kWait));
  source.Push(3);
  ASSERT_TRUE(WaitUntil([&] { return Pool::LiveWorkerObjects() == 0; }, kWait));
  EXPECT_EQ(0, Record::s_lAlive.load());
  EXPECT_EQ(0, source.lProcessed.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(1, source.lGetCalls.load());
}
