// The loop's shared part (LoopBase) through WorkLoop: deferred work, timer
// handles dropped in any order and from their own callbacks, posted work.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "work_loop.h"

namespace commmgr {
namespace {

TEST(Loop, DeferredWorkRunsAfterTheCurrentCallbackInOrder) {
  WorkLoop loop;
  std::vector<std::string> order;
  Timer first = loop.StartTimer(0, [&] {
    loop.Defer([&] {
      order.push_back("deferred 1");
      // Deferred by deferred work: still before the next timer.
      loop.Defer([&] { order.push_back("deferred 3"); });
    });
    loop.Defer([&] { order.push_back("deferred 2"); });
    order.push_back("timer 1");
  });
  Timer second = loop.StartTimer(0, [&] {
    order.push_back("timer 2");
    loop.Stop();
  });
  loop.RunFor(5000);
  EXPECT_EQ((std::vector<std::string>{"timer 1", "deferred 1", "deferred 2",
                                      "deferred 3", "timer 2"}),
            order);
}

TEST(Loop, TimersRunByDueTimeThenByStart) {
  WorkLoop loop;
  std::string order;
  Timer late = loop.StartTimer(30, [&] { order += "c"; });
  Timer a = loop.StartTimer(10, [&] { order += "a"; });
  Timer b = loop.StartTimer(10, [&] { order += "b"; });
  Timer negative = loop.StartTimer(-5, [&] { order += "0"; });
  const auto start = std::chrono::steady_clock::now();
  Timer stop = loop.StartTimer(30, [&] { loop.Stop(); });
  loop.Run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ("0abc", order);
  EXPECT_GE(took, std::chrono::milliseconds(29));
  EXPECT_FALSE(late.active()) << "a fired timer is no longer active";
}

// Handles ended in every order: before they are due, from their own
// callback, from another callback of the same pass, after the loop.
TEST(Loop, HandlesEndInAnyOrder) {
  WorkLoop loop;
  std::vector<int> ran;
  std::vector<Timer> timers(5);
  timers[0] = loop.StartTimer(5, [&] {
    ran.push_back(0);
    timers[0].Reset();  // its own handle, while it runs
    timers[2].Reset();  // one due in this same pass
  });
  timers[1] = loop.StartTimer(5, [&] {
    ran.push_back(1);
    // Replaced from its own callback: the new timer runs, once.
    timers[1] = loop.StartTimer(5, [&] { ran.push_back(10); });
  });
  timers[2] = loop.StartTimer(5, [&] { ran.push_back(2); });
  timers[3] = loop.StartTimer(5, [&] { ran.push_back(3); });
  timers[4] = loop.StartTimer(5, [&] { ran.push_back(4); });
  timers[3].Reset();  // before it is due
  EXPECT_FALSE(timers[3].active());
  EXPECT_TRUE(timers[4].active());
  {
    Timer dropped = loop.StartTimer(0, [&] { ran.push_back(99); });
  }
  loop.RunFor(60);
  EXPECT_EQ((std::vector<int>{0, 1, 4, 10}), ran);
  for (Timer& timer : timers) EXPECT_FALSE(timer.active());
}

// A Stop() by one timer loses none of those due with it, nor posted work.
TEST(Loop, StoppingLosesNoTimerAndNoWork) {
  WorkLoop loop;
  std::string ran;
  Timer stop = loop.StartTimer(5, [&] {
    ran += "s";
    loop.Post([&] { ran += "p"; });
    loop.Stop();
  });
  Timer same = loop.StartTimer(5, [&] { ran += "t"; });
  // Both are due by the first pass; the stop comes first (started first).
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  loop.Run();
  EXPECT_EQ("st", ran) << "the timer due with the stop still ran";
  loop.RunFor(20);
  EXPECT_EQ("stp", ran) << "the posted work waited for the next run";
}

TEST(Loop, HandleMayOutliveItsLoop) {
  Timer survivor;
  bool ran = false;
  {
    WorkLoop loop;
    survivor = loop.StartTimer(1000, [&] { ran = true; });
    EXPECT_TRUE(survivor.active());
  }
  EXPECT_FALSE(survivor.active());
  survivor.Reset();
  EXPECT_FALSE(ran);
}

TEST(Loop, CallbackCapturesGoWhenItsTimerIsCancelled) {
  WorkLoop loop;
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  Timer timer = loop.StartTimer(1000, [token] { (void)token; });
  token.reset();
  EXPECT_FALSE(watch.expired());
  timer.Reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Loop, PostedWorkWakesTheLoopFromAnotherThread) {
  WorkLoop loop;
  bool ran = false;
  const auto start = std::chrono::steady_clock::now();
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop.Post([&] {
      ran = true;
      loop.Stop();
    });
  });
  loop.RunFor(60000);
  poster.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(ran);
  EXPECT_GE(took, std::chrono::milliseconds(19));
  EXPECT_LT(took, std::chrono::seconds(30)) << "not woken by the post";
}

}  // namespace
}  // namespace commmgr
