// The command lines' integer parser: what it takes, what it refuses.
#include "bounded_int.h"

#include <gtest/gtest.h>

namespace qerncmdline {
namespace {

// The rows sit at the edges: octal 1000 is 512, one above 0777 (511), and 0778 is refused because
// 8 is no octal digit.
TEST(BoundedIntTest, TakesWholeNumbersWithinTheBounds) {
  struct Case {
    const char* text;
    int32_t low, high;
    int base;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", 0, 10, 10, true, 0},
      {"10", 0, 10, 10, true, 10},
      {"11", 0, 10, 10, false, 0},
      {"-1", 0, 10, 10, false, 0},
      {"-1", -5, 10, 10, true, -1},
      {"+7", 0, 10, 10, true, 7},
      {" 7", 0, 10, 10, true, 7},
      {"7 ", 0, 10, 10, false, 0},
      {"7x", 0, 10, 10, false, 0},
      {"", 0, 10, 10, false, 0},
      {"x", 0, 10, 10, false, 0},
      {"2147483647", 0, INT32_MAX, 10, true, INT32_MAX},
      {"2147483648", 0, INT32_MAX, 10, false, 0},
      {"99999999999999999999", 0, INT32_MAX, 10, false, 0},
      {"0660", 0, 0777, 8, true, 0660},
      {"0778", 0, 0777, 8, false, 0},
      {"1000", 0, 0777, 8, false, 0},
  };
  for (const Case& c : cases) {
    // This start value lies outside the bounds of each row, so a written result cannot be mistaken
    // for an untouched one.
    int32_t out = -12345;
    EXPECT_EQ(ParseBoundedInt(c.text, c.low, c.high, &out, c.base), c.ok)
        << '"' << c.text << '"';
    // A refused text must leave the output alone: "11" with an upper bound of 10 still reads
    // -12345.
    EXPECT_EQ(out, c.ok ? c.value : -12345) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace qerncmdline
