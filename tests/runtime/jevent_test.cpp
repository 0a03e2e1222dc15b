/*
 * Exercises JEvent waits for result codes and timing, first on a single event, then on arrays
 * waited on for one event or for all of them. TimeWait measures a wait on the steady clock and
 * MakeAuto puts an event into auto-reset mode, so the cases can check both what a wait returned
 * and how long it took. A time-out of 0 means no limit here: a case passing 0 returns only through
 * a set event or refused arguments. Sleeps before a Set give waiting threads time to block first.
 */
#include "runtime/jevent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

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

// The clock starts before the call, so scheduling delays count into lMs; lower bounds can be exact
// while upper bounds need slack.
TimedWait TimeWait(JEvent* pEvent, uint32_t lTimeoutMs) {
  const Clock::time_point t0 = Clock::now();
  const int lResult = JEvent::Wait(pEvent, lTimeoutMs);
  return {lResult, ElapsedMs(t0)};
}

// The first argument of SetMode selects manual reset; with false, a successful wait uses up the
// set state. bSet is the state the event starts in.
void MakeAuto(JEvent& e, bool bSet = false) { e.SetMode(false, bSet); }

}  // namespace

TEST(JEventWait, ASetEventReturnsAtOnce) {
  for (bool bManual : {false, true}) {
    JEvent e;
    e.SetMode(bManual, true);
    // With 0 as no limit, losing the initial set state would make this wait hang instead of timing
    // out.
    const TimedWait w = TimeWait(&e, 0);
    EXPECT_EQ(JEVENT_WAIT_OK, w.lResult);
    EXPECT_LT(w.lMs, 10) << "no poll before looking";
  }
}

// A time-out never ends early, on the monotonic clock.
TEST(JEventWait, TimeoutNeverEndsEarly) {
  for (uint32_t lTimeoutMs : {1u, 5u, 15u, 40u}) {
    JEvent e;
    MakeAuto(e);
    const TimedWait w = TimeWait(&e, lTimeoutMs);
    EXPECT_EQ(JEVENT_WAIT_TIMEOUT, w.lResult) << lTimeoutMs;
    EXPECT_GE(w.lMs, lTimeoutMs) << lTimeoutMs;
    EXPECT_LT(w.lMs, lTimeoutMs + kSlack) << lTimeoutMs;
  }
}

// The waiter is woken by the Set itself: across many rounds, the median
// time from Set to the waiter running is far below one 10 ms poll.
TEST(JEventWait, SetWakesAWaiterWellBefore10ms) {
  // Both entry points, Wait and WaitMultiple with one event, must be woken by the Set.
  for (bool bMultiple : {false, true}) {
    JEvent e, done;
    MakeAuto(e);
    MakeAuto(done);
    std::atomic<int64_t> lSetAtUs{0};
    std::vector<int64_t> delays;
    std::thread waiter([&] {
      JEvent* events[1] = {&e};
      for (int i = 0; i < 21; ++i) {
        if (bMultiple)
          JEvent::WaitMultiple(1, events, false, 0);
        else
          JEvent::Wait(&e, 0);
        delays.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                             Clock::now().time_since_epoch())
                             .count() -
                         lSetAtUs);
        // Signalled after the delay is stored, so the main thread cannot overwrite lSetAtUs or Set
        // e again while this round still needs them.
        done.Set();
      }
    });
    for (int i = 0; i < 21; ++i) {
      // Lets the waiter get back into its wait; a Set that found nobody blocked would not measure
      // a wake-up.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Stored before the Set, because the waiter reads it as soon as it runs.
      lSetAtUs = std::chrono::duration_cast<std::chrono::microseconds>(
                     Clock::now().time_since_epoch())
                     .count();
      e.Set();
      ASSERT_EQ(JEVENT_WAIT_OK, JEvent::Wait(&done, 5000));
    }
    waiter.join();
    std::sort(delays.begin(), delays.end());
    // With 21 samples this is index 10 after sorting, so up to ten slow rounds on a busy machine
    // do not fail the test.
    EXPECT_LT(delays[delays.size() / 2], 5000) << "median wake-up in us";
  }
}

// One Set of an auto-reset event releases exactly one of two waiters in
// Wait; the second Set releases the other.
TEST(JEventWait, OneSetTwoWaitersOneReleased) {
  JEvent e;
  MakeAuto(e);
  std::atomic<int> lReleased{0};
  auto wait = [&] {
    if (JEvent::Wait(&e, 5000) == JEVENT_WAIT_OK) ++lReleased;
  };
  std::thread a(wait), b(wait);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  e.Set();
  ASSERT_TRUE(qern_test::WaitUntil([&] { return lReleased == 1; }, 2000));
  // Gives a wrongly released second waiter time to show up before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1, lReleased.load());
  e.Set();
  a.join();
  b.join();
  EXPECT_EQ(2, lReleased.load());
}

TEST(JEventWait, NoLimitWaitsUntilSetFromAnotherThread) {
  JEvent e;
  MakeAuto(e);
  auto waiter = std::async(std::launch::async, [&] { return TimeWait(&e, 0); });
  // The future not being ready after 150 ms shows that 0 was not taken as a wait of zero length.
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
  // Were Sets counted, the second one would still satisfy this wait.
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
  // Positions 0 and 2 are used up by now and e1 was never set, so nothing is left to find.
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
  // A wait of zero seconds only polls the future: e0 alone must not have ended the wait for all.
  EXPECT_EQ(std::future_status::timeout,
            waiter.wait_for(std::chrono::seconds(0)));
  e1.Set();
  ASSERT_EQ(std::future_status::ready,
            waiter.wait_for(std::chrono::milliseconds(kSlack)));
  EXPECT_EQ(JEVENT_WAIT_OBJECT_0, waiter.get());
  // Each event is tried alone, with a count of 1, to show that the wait for all used up both sets.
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
  // The failed wait took e0 and did not give it back, so a caller cannot expect it to be set after
  // a time-out.
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::Wait(&e0, 15));
}

TEST(JEventWaitMultiple, OneSetConsumedByExactlyOneOfManyWaiters) {
  JEvent e, stop;
  MakeAuto(e);
  // Manual reset, so that one Set at the end releases all four waiters.
  stop.SetMode(true, false);
  std::atomic<int> lGot{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      JEvent* events[2] = {&e, &stop};
      // Taking e gives position 0 and another round; stop is at position 1, so its result ends the
      // loop.
      while (JEvent::WaitMultiple(2, events, false, 0) == JEVENT_WAIT_OBJECT_0)
        ++lGot;
    });
  }
  for (int i = 0; i < 5; ++i) {
    e.Set();
    ASSERT_TRUE(qern_test::WaitUntil([&] { return lGot == i + 1; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // After the first Set the count must still be 1 once the sleep is over, after the fifth it
    // must be 5.
    EXPECT_EQ(i + 1, lGot.load());
  }
  stop.Set();
  for (std::thread& t : waiters) t.join();
}

// One set of an auto-reset event wakes only the first waiter; when that one
// leaves with another event, the set must reach the next waiter.
TEST(JEventWaitMultiple, ASetTheWokenWaiterDoesNotTakeGoesToTheNext) {
  JEvent first, e;
  MakeAuto(first);
  MakeAuto(e);
  auto a = std::async(std::launch::async, [&] {
    JEvent* events[2] = {&first, &e};
    return JEvent::WaitMultiple(2, events, false, 5000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a is first
  auto b = std::async(std::launch::async, [&] { return TimeWait(&e, 5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Set before e and listed at position 0, so a leaves with it even if it only looks after both
  // Sets; the set of e is then left for b.
  first.Set();
  e.Set();
  EXPECT_EQ(JEVENT_WAIT_OBJECT_0, a.get());
  const TimedWait waitB = b.get();
  EXPECT_EQ(JEVENT_WAIT_OK, waitB.lResult);
  // The time runs from the start of b and includes the 50 ms sleep, yet stays far below its 5000
  // ms limit.
  EXPECT_LT(waitB.lMs, kSlack);
}

TEST(JEventWaitMultiple, BadArgumentsTimeOutAtOnce) {
  JEvent e;
  JEvent* withNull[2] = {&e, nullptr};
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::WaitMultiple(0, withNull, false, 0));
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::WaitMultiple(1, nullptr, false, 0));
  // The null follows a valid event that is not set, so the array has to be refused instead of
  // waited on without limit.
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::WaitMultiple(2, withNull, false, 0));
  EXPECT_EQ(JEVENT_WAIT_TIMEOUT, JEvent::Wait(nullptr, 0));
}
