#include "runtime/jevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "test_util.h"

using qern_test::ElapsedMs;
using Clock = std::chrono::steady_clock;

namespace {

// Upper bounds are generous: the machines are shared and noisy.
constexpr int64_t kSlack = 400;

struct TimedWait {
  int lResult;
  int64_t lMs;
};

TimedWait TimeWait(JEvent* pEvent, uint32_t lTimeoutMs) {
  const Clock::time_point t0 = Clock::now();
  const int lResult = JEvent::Wait(pEvent, lTimeoutMs);
  return {lResult, ElapsedMs(t0)};
}

void MakeAuto(JEvent& e, bool bSet = false) { e.SetMode(false, bSet); }

}  // namespace

TEST(JEventWait, SetEventStillCostsOnePoll) {
  JEvent e;
  e.SetMode(false, true);
  const TimedWait w = TimeWait(&e, 0);
  EXPECT_EQ(JEVENT_WAIT_OK, w.lResult);
  EXPECT_GE(w.lMs, 10);
  EXPECT_LT(w.lMs, 10 + kSlack);
}

// Time-outs end at the first look after they passed: 5 ms after one 10 ms
// poll, 15 ms after two.
TEST(JEventWait, TimeoutEndsAtThePollAfterIt) {
  struct Case {
    uint32_t lTimeoutMs;
    int64_t lAtLeastMs;
  };
  // A wait always makes its first 10 ms poll, and never ends before its
  // time-out; a 15 ms wait normally ends at the second poll (~20 ms), but a
  // first sleep that overshoots past 15 ms ends it there.
  for (const Case& c : {Case{5, 10}, Case{15, 15}}) {
    JEvent e;
    MakeAuto(e);
    const TimedWait w = TimeWait(&e, c.lTimeoutMs);
    EXPECT_EQ(JEVENT_WAIT_TIMEOUT, w.lResult) << c.lTimeoutMs;
    EXPECT_GE(w.lMs, c.lAtLeastMs) << c.lTimeoutMs;
    EXPECT_LT(w.lMs, c.lAtLeastMs + kSlack) << c.lTimeoutMs;
  }
}

TEST(JEventWait, NoLimitWaitsUntilSetFromAnotherThread) {
  JEvent e;
  MakeAuto(e);
  auto waiter = std::async(std::launch::async, [&] { return TimeWait(&e, 0); });
  EXPECT_EQ(std::future_status::timeout,
            waiter.wait_for(std::chrono::milliseconds(150)));
  e.Set();
  ASSERT_EQ(std::future_status::ready,
            waiter.wait_for(std::chrono::milliseconds(150 + kSlack)));
  EXPECT_EQ(JEVENT_WAIT_OK, waiter.get().lResult);
}

TEST(JEventWait, AutoResetIsConsumedAndTwoSetsCountAsOne) {
  JEvent e;
  MakeAuto(e);
  e.Set();
  e.Set();
  EXPECT_EQ(JEVENT_WAIT_OK, JEvent::Wait(&e, 50));
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::Wait(&e, 30));
}

TEST(JEventWait, ManualResetStaysSetForEveryWait) {
  JEvent e;
  e.SetMode(true, false);
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::Wait(&e, 15));
  e.Set();
  JEvent* events[1] = {&e};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(JEVENT_WAIT_OK, JEvent::Wait(&e, 30));
    EXPECT_EQ(JEVENT_WAIT_OBJECT_0, JEvent::WaitMultiple(1, events, false, 30));
  }
}

TEST(JEventWaitMultiple, LowestSetPositionWinsAndOnlyItIsConsumed) {
  JEvent e0, e1, e2;
  MakeAuto(e0, true);
  MakeAuto(e1);
  MakeAuto(e2, true);
  JEvent* events[3] = {&e0, &e1, &e2};
  EXPECT_EQ(JEVENT_WAIT_OBJECT_0, JEvent::WaitMultiple(3, events, false, 50));
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::Wait(&e0, 15));  // consumed
  // The next wait finds position 2 still set, then consumes it.
  EXPECT_EQ(JEVENT_WAIT_OBJECT_0 + 2,
            JEvent::WaitMultiple(3, events, false, 50));
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::WaitMultiple(3, events, false, 15));
}

TEST(JEventWaitMultiple, WaitForAllCountsEventsSeenAtDifferentTimes) {
  JEvent e0, e1;
  MakeAuto(e0, true);
  MakeAuto(e1);
  JEvent* events[2] = {&e0, &e1};
  auto waiter = std::async(std::launch::async, [&] {
    return JEvent::WaitMultiple(2, events, true, 5000);
  });
  // The wait consumes e0 at its first scan; e1 comes only afterwards, so
  // the two are never set at the same time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(std::future_status::timeout,
            waiter.wait_for(std::chrono::seconds(0)));
  e1.Set();
  ASSERT_EQ(std::future_status::ready,
            waiter.wait_for(std::chrono::milliseconds(kSlack)));
  EXPECT_EQ(JEVENT_WAIT_OBJECT_0, waiter.get());
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT,
            JEvent::WaitMultiple(1, &events[0], false, 15));
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT,
            JEvent::WaitMultiple(1, &events[1], false, 15));
}

TEST(JEventWaitMultiple, TimeoutKeepsSeenAutoResetEventsConsumed) {
  JEvent e0, e1;
  MakeAuto(e0, true);
  MakeAuto(e1);
  JEvent* events[2] = {&e0, &e1};
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::WaitMultiple(2, events, true, 35));
  EXPECT_GE(ElapsedMs(t0), 35);
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::Wait(&e0, 15));
}

TEST(JEventWaitMultiple, OneSetConsumedByExactlyOneOfManyWaiters) {
  JEvent e, stop;
  MakeAuto(e);
  stop.SetMode(true, false);
  std::atomic<int> lGot{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      JEvent* events[2] = {&e, &stop};
      while (JEvent::WaitMultiple(2, events, false, 0) == JEVENT_WAIT_OBJECT_0)
        ++lGot;
    });
  }
  for (int i = 0; i < 5; ++i) {
    e.Set();
    ASSERT_TRUE(qern_test::WaitUntil([&] { return lGot == i + 1; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(i + 1, lGot.load());
  }
  stop.Set();
  for (std::thread& t : waiters) t.join();
}

TEST(JEventWaitMultiple, BadArgumentsTimeOutAtOnce) {
  JEvent e;
  JEvent* withNull[2] = {&e, nullptr};
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::WaitMultiple(0, withNull, false, 0));
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::WaitMultiple(1, nullptr, false, 0));
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::WaitMultiple(2, withNull, false, 0));
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::Wait(nullptr, 0));
}
