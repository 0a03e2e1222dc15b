// The Windows server's settings text: its own keys ([[device]], setupapi)
// and the Linux daemon's, read in one pass so that every error names the
// line of the file it is on.
#include "win_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "options.h"

namespace commmgr {
namespace {

TEST(WinConfig, ReadsBothKindsOfKeys) {
  const std::string text =
      "# bench\n"
      "setupapi = false\n"
      "baud = 57600\n"
      "verbose = true\n"
      "\n"
      "[[device]]\n"
      "name = \"Bench modem\"\n"
      "ports = [\"COM5\", \"COM6\"]\n"
      "[[device]]\n"
      "name = \"Second\"\n"
      "ports = [\"COM9\"]\n";
  Options options;
  WinSettings windows;
  std::string error;
  ASSERT_TRUE(
      ApplyWinConfigText(text, "commmgr.conf", &options, &windows, &error))
      << error;
  EXPECT_FALSE(windows.setupApi);
  EXPECT_EQ(57600, options.baud);
  EXPECT_TRUE(options.verbose);
  ASSERT_EQ(2u, windows.devices.size());
  EXPECT_EQ("Bench modem", windows.devices[0].name);
  EXPECT_EQ((std::vector<std::string>{"COM5", "COM6"}),
            windows.devices[0].ports);
  EXPECT_EQ("Second", windows.devices[1].name);
}

// Comments, blank lines and the Windows keys before the faulty line: a
// text written anew without them would move the line.
TEST(WinConfig, ErrorsNameTheLineOfTheFile) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"# c\nsetupapi = true\n\n# c\nbaud = 12345\n",
       "commmgr.conf:5: baud: unsupported baud rate (got '12345')"},
      {"setupapi = true\n# c\n\nbogus = 1\n",
       "commmgr.conf:4: unknown setting 'bogus'"},
      {"baud = 9600\n\n\nverbose = \"yes\"\n[[device]]\nname = \"A\"\n"
       "ports = [\"COM1\"]\n",
       "commmgr.conf:4: verbose: takes a boolean (true or false)"},
      {"# c\n\nsetupapi = 1\n",
       "commmgr.conf:3: setupapi must be true or false"},
      {"baud = 9600\n# c\n[[device]]\nname = \"A\"\n\nports = [\"COM1\", 2]\n",
       "commmgr.conf:6: ports must be a list of COM port names"},
      {"# c\n\n[[device]]\nname = \"A\"\n# c\nport = [\"COM1\"]\n",
       "commmgr.conf:6: unknown key 'port' in [[device]] (name, ports)"},
      {"# c\ndevice = \"COM1\"\n",
       "commmgr.conf:2: device must be a [[device]] list"},
  };
  for (const Case& c : cases) {
    Options options;
    WinSettings windows;
    std::string error;
    EXPECT_FALSE(
        ApplyWinConfigText(c.text, "commmgr.conf", &options, &windows, &error))
        << c.text;
    EXPECT_EQ(c.error, error) << c.text;
  }
}

// Outside a Windows settings text the Windows keys are refused, not
// written into settings read before.
TEST(WinConfig, WindowsKeysOnlyInTheWindowsSettings) {
  {
    Options options;
    WinSettings windows;
    std::string error;
    ASSERT_TRUE(ApplyWinConfigText("setupapi = true\n", "a.conf", &options,
                                   &windows, &error))
        << error;
  }
  Options options;
  std::string error;
  EXPECT_FALSE(
      ApplyConfigText("# c\nsetupapi = false\n", "b.conf", &options, &error));
  EXPECT_EQ("b.conf:2: setupapi is a key of the Windows settings", error);
}

}  // namespace
}  // namespace commmgr
