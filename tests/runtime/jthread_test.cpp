#include "runtime/jthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/jevent.h"
#include "runtime/jlock.h"
#include "test_util.h"

using qern_test::ElapsedMs;
using qern_test::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kSlack = 1000;  // generous upper bounds on a noisy machine

// What a test thread runs.
struct Body {
  std::function<void()> fn;
  void Go() { fn(); }
};
using BodyThread = JThreadT<Body, void>;

// A thread body that blocks in a call outside the kit until released.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bInside = true;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_bOpen; });
  }
  void WaitInside() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_bInside; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bInside = false;
  bool m_bOpen = false;
};

// True when another thread can take the lock within a short time.
bool FreeForOthers(JLock& lock) {
  auto taker = std::async(std::launch::async, [&] {
    lock.Lock();
    lock.Unlock();
  });
  return taker.wait_for(std::chrono::milliseconds(kSlack)) ==
         std::future_status::ready;
}

}  // namespace

TEST(JThread, StartRunsBodyAndObjectCanBeStartedAgain) {
  std::atomic<int> lRuns{0};
  JEvent release;
  release.SetMode(true, false);
  Body body{[&] {
    ++lRuns;
    JEvent::Wait(&release, 0);
  }};
  BodyThread thread;
  EXPECT_FALSE(thread.IsRunning());
  ASSERT_EQ(0, thread.StartThread(&body, &Body::Go));
  EXPECT_TRUE(thread.IsRunning());  // the body has begun when Start returns
  ASSERT_TRUE(WaitUntil([&] { return lRuns == 1; }, 2000));
  EXPECT_EQ(-5, thread.StartThread(&body, &Body::Go));
  EXPECT_EQ(-5, thread.Start());
  release.Set();
  ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }, 2000));
  EXPECT_EQ(1, lRuns.load());
  ASSERT_EQ(0, thread.StartThread(&body, &Body::Go));
  ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }, 2000));
  EXPECT_EQ(2, lRuns.load());
}

TEST(JThread, KillOnIdleThreadReportsNotRunning) {
  BodyThread thread;
  EXPECT_EQ(-4, thread.Kill());
  Body body{[] {}};
  ASSERT_EQ(0, thread.StartThread(&body, &Body::Go));
  ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }, 2000));
  EXPECT_EQ(-4, thread.Kill());
}

TEST(JThreadTP, HandsItsArgumentToTheMember) {
  struct Target {
    std::atomic<int> lGot{0};
    void Take(int lValue) { lGot = lValue; }
  } target;
  JThreadTP<Target, int, void> thread;
  ASSERT_EQ(0, thread.StartThread(&target, &Target::Take, 42));
  ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }, 2000));
  EXPECT_EQ(42, target.lGot.load());
}

TEST(JThreadStop, LimitZeroEndsASleepingThreadAtOnce) {
  std::atomic<bool> bPastSleep{false};
  Body body{[&] {
    for (;;) JSleep(1000);
    bPastSleep = true;
  }};
  BodyThread thread;
  ASSERT_EQ(0, thread.StartThread(&body, &Body::Go));
  const Clock::time_point t0 = Clock::now();
  thread.StopThread(0);
  EXPECT_LT(ElapsedMs(t0), 200 + kSlack);  // not a 1000 ms sleep later
  EXPECT_TRUE(thread.WaitForEnd(0));
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_FALSE(bPastSleep);
}

TEST(JThreadStop, BodyEndingWithinTheLimitIsNotKilled) {
  std::atomic<bool> bFinished{false};
  Body body{[&] {
    JSleep(300);
    bFinished = true;
  }};
  BodyThread thread;
  ASSERT_EQ(0, thread.StartThread(&body, &Body::Go));
  const Clock::time_point t0 = Clock::now();
  thread.StopThread(3);
  const int64_t lMs = ElapsedMs(t0);
  EXPECT_TRUE(bFinished);
  EXPECT_GE(lMs, 250);
  EXPECT_LT(lMs, 300 + 80 + kSlack);  // returns within a poll of the end
  EXPECT_FALSE(thread.IsRunning());
}

// A limit of L whole seconds lets the thread run on for at least L-1 and
// at most L seconds, plus one 80 ms poll, then ends it.
TEST(JThreadStop, LimitCountsWholeSecondsThenKills) {
  Body body{[] {
    for (;;) JSleep(50);
  }};
  BodyThread thread;
  ASSERT_EQ(0, thread.StartThread(&body, &Body::Go));
  const Clock::time_point t0 = Clock::now();
  thread.StopThread(2);
  const int64_t lMs = ElapsedMs(t0);
  EXPECT_GE(lMs, 1000);
  EXPECT_LT(lMs, 2000 + 80 + kSlack);
  EXPECT_FALSE(thread.IsRunning());
}

// The killed thread held one lock through a guard and one by a bare Lock();
// both are free the moment Kill returns.
TEST(JThreadKill, LeavesNoLockHeld) {
  JLock guarded, bare;
  std::atomic<bool> bLocked{false}, bPastSleep{false};
  Body body{[&] {
    JLockGuard guard(&guarded);
    bare.Lock();
    bare.Lock();  // twice: both takes are undone
    bLocked = true;
    JSleep(60000);
    bPastSleep = true;
  }};
  BodyThread thread;
  ASSERT_EQ(0, thread.StartThread(&body, &Body::Go));
  ASSERT_TRUE(WaitUntil([&] { return bLocked.load(); }, 2000));
  EXPECT_EQ(0, thread.Kill());
  EXPECT_TRUE(thread.WaitForEnd(0));
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(FreeForOthers(guarded));
  EXPECT_TRUE(FreeForOthers(bare));
  EXPECT_FALSE(bPastSleep);
}

TEST(JThreadKill, EndsAThreadWaitingOnAnEventPromptly) {
  JEvent never;
  never.SetMode(false, false);
  JEvent* events[1] = {&never};
  const std::function<void()> waits[] = {
      [&] { JEvent::Wait(&never, 0); },
      [&] { JEvent::WaitMultiple(1, events, false, 0); }};
  for (const std::function<void()>& wait : waits) {
    std::atomic<bool> bWaiting{false}, bPastWait{false};
    Body body{[&] {
      bWaiting = true;
      wait();
      bPastWait = true;
    }};
    BodyThread thread;
    ASSERT_EQ(0, thread.StartThread(&body, &Body::Go));
    ASSERT_TRUE(WaitUntil([&] { return bWaiting.load(); }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(0, thread.Kill());
    EXPECT_LT(ElapsedMs(t0), kSlack);
    EXPECT_TRUE(thread.WaitForEnd(0));  // it had left when Kill returned
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(bPastWait);
  }
}

// Code that swallows the forced end (as the exported functions do) meets it
// again at its next sleep: the mark stays.
TEST(JThreadKill, TheEndMarkIsSticky) {
  std::atomic<bool> bCaught{false}, bSawMark{false}, bPastSecond{false};
  std::atomic<bool> bStarted{false};
  Body body{[&] {
    bStarted = true;
    try {
      JSleep(60000);
    } catch (...) {
      bCaught = true;
    }
    bSawMark = JThreadEndRequested();
    JSleep(60000);
    bPastSecond = true;
  }};
  BodyThread thread;
  ASSERT_EQ(0, thread.StartThread(&body, &Body::Go));
  ASSERT_TRUE(WaitUntil([&] { return bStarted.load(); }, 2000));
  EXPECT_EQ(0, thread.Kill());
  EXPECT_TRUE(bCaught);
  EXPECT_TRUE(bSawMark);
  EXPECT_FALSE(bPastSecond);
  EXPECT_FALSE(JThreadEndRequested());  // this thread was never told
}

// Inside a call that does not return the thread cannot be ended: Kill
// gives up waiting, reports it ended, and the thread leaves at its first
// sleep after the call, without running on. Destroying the object
// meanwhile is safe: the thread uses only what it co-owns.
TEST(JThreadKill, ThreadInsideABlockingCallLeavesAtItsNextSleep) {
  auto pGate = std::make_shared<Gate>();
  auto pAfterSleep = std::make_shared<std::atomic<bool>>(false);
  auto pBeforeSleep = std::make_shared<std::atomic<bool>>(false);
  struct Blocked {
    std::shared_ptr<Gate> pGate;
    std::shared_ptr<std::atomic<bool>> pBefore, pAfter;
    void Go() {
      pGate->Pass();
      *pBefore = true;
      JSleep(10);
      *pAfter = true;
    }
  };
  auto pBlocked =
      std::make_shared<Blocked>(Blocked{pGate, pBeforeSleep, pAfterSleep});
  auto pThread = std::make_unique<JThreadT<Blocked, void>>();
  ASSERT_EQ(0, pThread->StartThread(pBlocked.get(), &Blocked::Go));
  pGate->WaitInside();
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(0, pThread->Kill());
  EXPECT_GE(ElapsedMs(t0), 150);  // waited for an acknowledgement
  EXPECT_FALSE(pThread->IsRunning());
  EXPECT_FALSE(pThread->WaitForEnd(0));
  pThread.reset();  // not running: no 5 s stop, the thread is detached
  pGate->Open();
  EXPECT_TRUE(WaitUntil([&] { return pBeforeSleep->load(); }, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pAfterSleep->load());
}

TEST(JThread, ThreadsOutsideTheKitAreNeverToldToEnd) {
  const Clock::time_point t0 = Clock::now();
  JSleep(20);
  EXPECT_GE(ElapsedMs(t0), 20);
  EXPECT_FALSE(JThreadEndRequested());
}
