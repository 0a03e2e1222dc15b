// Small pieces of the core: the glob patterns of the settings.
#include <gtest/gtest.h>

#include <string>

#include "glob.h"

namespace commmgr {
namespace {

// Runs GlobMatch over a table of patterns and texts, covering wildcards, sets, escapes and
// malformed input, and names the failing pair on a mismatch.
TEST(Glob, MatchesLikeTheShell) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A ']' directly after '[' belongs to the set, so "[]x]" matches "]". The last row has many
  // stars and no 'b' in the text: a matcher that retried each star's every length would take
  // extremely long to answer false.
  const Case cases[] = {
      {"/dev/ttyUSB*", "/dev/ttyUSB3", true},
      {"/dev/ttyUSB*", "/dev/ttyACM0", false},
      {"*", "", true},
      {"*", "/a/b", true},  // '*' also takes '/'
      {"Acme Modem*", "Acme Modem X100", true},
      {"/dev/tty?", "/dev/ttyS", true},
      {"/dev/tty?", "/dev/tty", false},
      {"/dev/ttyS[0-3]", "/dev/ttyS2", true},
      {"/dev/ttyS[0-3]", "/dev/ttyS4", false},
      {"/dev/ttyS[!0-3]", "/dev/ttyS4", true},
      {"/dev/ttyS[^0-3]", "/dev/ttyS1", false},
      {"[]x]", "]", true},
      {"[[:digit:]]*", "7up", true},
      {"[[:digit:]]*", "up", false},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"a[", "a[", true},  // an open set is a plain '['
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybz", false},
      {"a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case& test : cases)
    EXPECT_EQ(test.match, GlobMatch(test.pattern, test.text))
        << test.pattern << " on " << test.text;
}

}  // namespace
}  // namespace commmgr
