// The tool's line logic on its own: device bytes split into lines
// (LineSplitter) and shown without control bytes (Printable). Which line
// ends an answer is the header's rule, tested from the shared table
// (tests/support/client_cases.toml).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_splitter.h"

namespace qerncli {
namespace {

std::vector<std::string> Lines(LineSplitter* splitter) {
  std::vector<std::string> lines;
  std::string line;
  while (splitter->Next(&line)) lines.push_back(line);
  return lines;
}

TEST(CliLinesTest, SplitsFedBytesIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> feeds;
    std::vector<std::string> lines;
    std::string partial;  // what is left without a line end
  } cases[] = {
      {"CR LF framing", {"\r\nOK\r\n"}, {"OK"}, ""},
      {"split across two feeds",
       {"\r\nCONN", "ECT 115200\r\n"},
       {"CONNECT 115200"},
       ""},
      {"line end split across feeds", {"ATI\r", "\nOK\r\n"}, {"ATI", "OK"}, ""},
      {"CR-only endings",
       {"ATI\rModem 1.0\rOK\r"},
       {"ATI", "Modem 1.0", "OK"},
       ""},
      {"LF-only endings", {"+CSQ: 20,99\nOK\n"}, {"+CSQ: 20,99", "OK"}, ""},
      {"empty lines dropped", {"\r\n\r\n\r\nOK\r\n\r\n"}, {"OK"}, ""},
      {"prompt without line end", {"\r\n> "}, {}, "> "},
      {"nothing yet", {"+CMS ERR"}, {}, "+CMS ERR"},
  };
  for (const Case& c : cases) {
    LineSplitter splitter;
    for (const std::string& feed : c.feeds) splitter.Feed(feed);
    EXPECT_EQ(Lines(&splitter), c.lines) << c.name;
    EXPECT_EQ(splitter.HasPartial(), !c.partial.empty()) << c.name;
    EXPECT_EQ(splitter.TakePartial(), c.partial) << c.name;
    EXPECT_FALSE(splitter.HasPartial()) << c.name;
  }
}

TEST(CliLinesTest, AFeedAfterTakingThePartialStartsAFreshLine) {
  LineSplitter splitter;
  splitter.Feed("> ");
  EXPECT_EQ(splitter.TakePartial(), "> ");
  splitter.Feed("OK\r\n");
  EXPECT_EQ(Lines(&splitter), std::vector<std::string>{"OK"});
}

TEST(CliLinesTest, PrintableEscapesControlAndHighBytes) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"OK", "OK"},
      {" OK ", " OK "},
      {"a\tb", "a\tb"},
      {"\x1b[2J", "\\x1B[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f", "\\x7F"},
      {"\xff\x80", "\\xFF\\x80"},
      {"~", "~"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace qerncli
