// The busy retry's counting, with scripted open and wait results: what the
// real busy pipe can show only in part on Windows (its waits time out).
#include "transport/open_retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* name;
  std::vector<OpenAttempt> opens;  // results of successive opens
  std::vector<bool> waits;         // results of successive waits
  bool expectOpened;
  int expectOpens;
  int expectWaits;
};

}  // namespace

TEST(OpenRetryTest, CountsOpensAndWaits) {
  using A = OpenAttempt;
  const Case cases[] = {
      {"first open", {A::kOpened}, {}, true, 1, 0},
      {"missing server", {A::kFailed}, {}, false, 1, 0},
      {"busy, then free", {A::kBusy, A::kOpened}, {true}, true, 2, 1},
      {"busy, wait times out", {A::kBusy}, {false}, false, 1, 1},
      {"busy three times",
       {A::kBusy, A::kBusy, A::kBusy, A::kOpened},
       {true, true, true},
       false,
       3,
       3},
      {"busy twice, then free",
       {A::kBusy, A::kBusy, A::kOpened},
       {true, true},
       true,
       3,
       2},
      {"busy, then gone", {A::kBusy, A::kFailed}, {true}, false, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t opens = 0;
    size_t waits = 0;
    bool opened = OpenWithBusyRetry([&] { return c.opens.at(opens++); },
                                    [&] { return c.waits.at(waits++); });
    EXPECT_EQ(opened, c.expectOpened);
    EXPECT_EQ(opens, static_cast<size_t>(c.expectOpens));
    EXPECT_EQ(waits, static_cast<size_t>(c.expectWaits));
  }
}
