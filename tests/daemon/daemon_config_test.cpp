// The config file and the command line of qernsmgr-commmgr: good and bad
// files, the command line over the file, --help, the man page and the file
// naming the same settings, and the daemon started from a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "daemon_testkit.h"
#include "options.h"

namespace commmgr {
namespace {

using daemontest::TempDir;

TEST(ConfigFile, GoodFiles) {
  // Each case holds its own check as a plain function pointer, which works because the lambdas
  // capture nothing. A case can thus look at just the settings its text is about.
  struct Case {
    const char* text;
    bool (*holds)(const Options&);
  };
  // The first cases also fix the defaults, 300 ms and 115200 baud. In the device-baud case one
  // pattern matches the device path and the other the device name: /dev/ttyUSB3 gets 9600, while
  // /dev/ttyACM0 gets 230400 through the name Acme X.
  const Case cases[] = {
      {"", [](const Options& o) { return o.settleMs == 300 && !o.verbose; }},
      {"# only a comment\n\n",
       [](const Options& o) { return o.baud == 115200; }},
      {"runtime-dir = \"/run/q\"\nudev = true\nverbose = true\n",
       [](const Options& o) {
         return o.runtimeDir == "/run/q" && o.useUdev && o.verbose;
       }},
      {"watch-dir = [\"/a\", \"/b\"]\n",
       [](const Options& o) {
         return o.watchDirs == std::vector<std::string>{"/a", "/b"};
       }},
      {"settle-ms = 0\nbaud = 9600\nclient-queue-limit = 20000\n",
       [](const Options& o) {
         return o.settleMs == 0 && o.baud == 9600 &&
                o.clientQueueLimit == 20000;
       }},
      // Numbers may be written as strings, as on the command line.
      {"settle-ms = \"750\"\n",
       [](const Options& o) { return o.settleMs == 750; }},
      {"socket-mode = 0o640\n",
       [](const Options& o) { return o.socketMode == 0640; }},
      {"socket-mode = \"0660\"\n",
       [](const Options& o) { return o.socketMode == 0660; }},
      {"socket-group = \"\"\n",
       [](const Options& o) {
         // A flag of its own records that the group was set, so an empty group in the file can be
         // told from no setting at all.
         return o.socketGroupGiven && o.socketGroup.empty();
       }},
      {"device-baud = [\"/dev/ttyUSB*=9600\", \"Acme*=230400\"]\n",
       [](const Options& o) {
         return o.deviceBaud.size() == 2 &&
                BaudFor(o, "/dev/ttyUSB3", "x") == 9600 &&
                BaudFor(o, "/dev/ttyACM0", "Acme X") == 230400;
       }},
      {"ignore = [\"/dev/ttyUSB9\"]\nclaim = [\"Acme*\", \"/dev/wwan0at*\"]\n",
       [](const Options& o) {
         return o.ignorePatterns == std::vector<std::string>{"/dev/ttyUSB9"} &&
                o.claimPatterns.size() == 2;
       }},
  };
  for (const Case& c : cases) {
    // Every case starts from fresh defaults, so no setting leaks from one text into the next.
    Options options;
    std::string error;
    // The name test.conf is a label for error messages; the text is parsed from memory and no such
    // file is opened.
    EXPECT_TRUE(ApplyConfigText(c.text, "test.conf", &options, &error))
        << c.text << "\n"
        << error;
    EXPECT_TRUE(c.holds(options)) << c.text;
  }
}

TEST(ConfigFile, BadFilesNameTheLine) {
  struct Case {
    const char* text;
    const char* error;  // the whole start of the error text
  };
  const Case cases[] = {
      {"udev = true\nsettle-ms = 70000\n",
       "test.conf:2: settle-ms: takes 0..60000 (got '70000')"},
      {"\n\nbaud = 12345\n",
       "test.conf:3: baud: unsupported baud rate (got '12345')"},
      {"frobnicate = 1\n", "test.conf:1: unknown setting 'frobnicate'"},
      {"verbose = \"yes\"\n", "test.conf:1: verbose: takes a boolean"},
      {"udev = 1\n", "test.conf:1: udev: takes a boolean"},
      {"watch-dir = \"/a\"\n",
       "test.conf:1: watch-dir: takes an array of strings"},
      {"claim = [\n  \"a\",\n  3,\n]\n",
       "test.conf:3: claim: takes an array of strings"},
      {"device-baud = [\"novalue\"]\n",
       "test.conf:1: device-baud: takes PATTERN=RATE"},
      {"socket-mode = 0o1777\n",
       "test.conf:1: socket-mode: takes an octal mode"},
      {"socket-mode = \"999\"\n",
       "test.conf:1: socket-mode: takes an octal mode"},
      {"settle-ms = 1.5\n",
       "test.conf:1: settle-ms: takes a string or an integer"},
      {"[server]\nbaud = 9600\n", "test.conf:1: unknown setting 'server'"},
      {"config = \"/etc/other.conf\"\n",
       "test.conf:1: 'config' is for the command line only"},
      {"help = true\n", "test.conf:1: 'help' is for the command line only"},
      // TOML syntax errors, with toml++'s own description.
      {"udev = true\nbaud = \n", "test.conf:2: "},
      {"udev = true\nudev = false\n", "test.conf:2: "},
      {"\"unterminated = 1\n", "test.conf:1: "},
  };
  for (const Case& c : cases) {
    Options options;
    std::string error;
    EXPECT_FALSE(ApplyConfigText(c.text, "test.conf", &options, &error))
        << c.text;
    // Position 0 means the error begins with the expected text. For syntax errors that is just the
    // file and line, because the rest is the parser's own wording.
    EXPECT_EQ(0u, error.find(c.error)) << c.text << "\n" << error;
    EXPECT_GT(error.size(), std::string(c.error).size() - 1) << error;
  }
}

// The file the systemd unit starts the daemon with carries the settings the
// unit once gave on its command line.
TEST(ConfigFile, ShippedFileIsValidAndCarriesTheUnitsSettings) {
  std::ifstream file(QERN_EXAMPLE_CONFIG);
  // The path is set by the build, so a wrong one stops the test here with its name instead of
  // testing an empty text.
  ASSERT_TRUE(file) << QERN_EXAMPLE_CONFIG;
  std::stringstream text;
  text << file.rdbuf();
  Options options;
  std::string error;
  EXPECT_TRUE(
      ApplyConfigText(text.str(), QERN_EXAMPLE_CONFIG, &options, &error))
      << error;
  EXPECT_EQ("dialout", options.socketGroup);
  EXPECT_EQ(0660, options.socketMode);
  EXPECT_EQ("/run/qernsmgr", options.runtimeDir);
  EXPECT_TRUE(options.useUdev);
}

class ConfigFiles : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0644) {
    const std::string path = m_dir.path() + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the mode is changed and the path handed out.
    std::ofstream(path) << text;
    // The mode is set explicitly because the umask cuts the one a new file gets: with umask 022 a
    // file meant to be 0666 would come out as 0644 and would no longer be a bad example.
    chmod(path.c_str(), mode);
    return path;
  }

  ParseResult Parse(std::vector<std::string> args, Options* options,
                    std::string* error) {
    // The program name takes the place of argv[0]. It is inserted before the pointers are taken,
    // since growing the vector would move the strings.
    args.insert(args.begin(), "qernsmgr-commmgr");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    // The closing null pointer is what main() receives too; it is not part of the count passed on.
    argv.push_back(nullptr);
    return ParseOptions(static_cast<int>(args.size()), argv.data(), options,
                        error);
  }

  TempDir m_dir;
};

TEST_F(ConfigFiles, CommandLineOverridesTheFile) {
  // The file and the command line overlap on purpose: settle-ms and claim are in both, baud,
  // watch-dir and verbose in the file alone, so each way of merging is seen once.
  const std::string path =
      Write("commmgr.conf",
            "settle-ms = 900\nbaud = 9600\nwatch-dir = [\"/from-file\"]\n"
            "claim = [\"A*\", \"B*\"]\nverbose = true\n");
  Options options;
  std::string error;
  ASSERT_EQ(ParseResult::kRun,
            Parse({"--config", path, "--settle-ms", "100", "--claim", "C*"},
                  &options, &error))
      << error;
  EXPECT_EQ(path, options.configPath);
  EXPECT_EQ(100, options.settleMs) << "the command line wins";
  EXPECT_EQ(9600, options.baud) << "the file where the line is silent";
  EXPECT_EQ(std::vector<std::string>{"/from-file"}, options.watchDirs);
  EXPECT_EQ(std::vector<std::string>{"C*"}, options.claimPatterns)
      << "a list on the command line replaces the file's";
  EXPECT_TRUE(options.verbose);
  EXPECT_FALSE(options.useUdev) << "a watch dir alone means no udev";

  // A second set of options shows the opposite of the check above: with no watch directory given,
  // udev is used.
  Options none;
  ASSERT_EQ(ParseResult::kRun, Parse({"--config", ""}, &none, &error));
  EXPECT_EQ("", none.configPath);
  EXPECT_TRUE(none.useUdev);
}

TEST_F(ConfigFiles, UnreadableOrUntrustedFilesAreRefused) {
  struct Case {
    std::string path;
    const char* error;
  };
  const std::string dir = m_dir.Sub("a-directory");
  const Case cases[] = {
      {m_dir.path() + "/missing.conf", "cannot read the config file"},
      {dir, "not a regular file"},
      {Write("open.conf", "udev = true\n", 0666),
       "writable by group or others"},
      {Write("group.conf", "udev = true\n", 0664),
       "writable by group or others"},
      {Write("bad.conf", "udev = true\nsettle-ms = -5\n"),
       "bad.conf:2: settle-ms"},
  };
  for (const Case& c : cases) {
    Options options;
    std::string error;
    EXPECT_EQ(ParseResult::kError,
              Parse({"--config", c.path}, &options, &error))
        << c.path;
    // The text is searched for anywhere in the message, as the temporary directory's path changes
    // from run to run.
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
  }
}

// Every option in --help is a setting of the table, every setting of the
// file is in --help, the man page describes each of them and
// commmgr.conf(5) each key of the file.
TEST(Settings, HelpManPageAndFileAgree) {
  const std::string help = UsageText();
  std::ifstream page(QERN_MAN_PAGE_SOURCE);
  ASSERT_TRUE(page) << QERN_MAN_PAGE_SOURCE;
  std::stringstream manPage;
  manPage << page.rdbuf();
  std::ifstream confPage(QERN_CONFIG_PAGE_SOURCE);
  ASSERT_TRUE(confPage) << QERN_CONFIG_PAGE_SOURCE;
  std::stringstream configPage;
  configPage << confPage.rdbuf();
  for (const Setting& setting : Settings()) {
    const std::string option = std::string("--") + setting.name;
    // The name must be followed by a space or a line end, so that a longer option that begins the
    // same way, as --baudrate would for --baud, does not count as a match.
    EXPECT_TRUE(help.find(option + " ") != std::string::npos ||
                help.find(option + "\n") != std::string::npos)
        << option << " is not in --help";
    EXPECT_NE(std::string::npos, manPage.str().find("*" + option + "*"))
        << option << " is not described in the man page";
    // Settings for the command line alone, such as config and help, end here: they have no key to
    // describe or to parse.
    if (!setting.inConfigFile) continue;
    EXPECT_NE(std::string::npos,
              configPage.str().find(std::string("\n*") + setting.name + "*"))
        << setting.name << " is not described in commmgr.conf(5)";
    Options options;
    std::string error, text = std::string(setting.name) + " = ";
    // The text needs a value of the right type to get as far as the setting itself. The "x" may
    // well be refused as a number or mode, which does not matter here.
    switch (setting.kind) {
      case SettingKind::kFlag:
        text += "true";
        break;
      case SettingKind::kValue:
        text += "\"x\"";
        break;
      case SettingKind::kList:
        text += "[]";
        break;
    }
    // The result is ignored: an error about the value is fine, and just an unknown name would be a
    // failure.
    ApplyConfigText(text, "t", &options, &error);
    EXPECT_EQ(std::string::npos, error.find("unknown setting")) << error;
  }
  // And nothing in --help that the table does not know.
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find("--");
    // Column 6 is where the long name starts in a line like "  -h, --help". Dashes further right
    // belong to a description and are skipped.
    if (at == std::string::npos || at > 6) continue;
    const size_t end = line.find_first_of(" \n", at);
    // For "--baud N" at column 6 the end is 12, which leaves 4 characters, baud. If the name ends
    // the line, the end is npos and the huge length is cut to what is left.
    EXPECT_NE(nullptr, FindSetting(line.substr(at + 2, end - at - 2))) << line;
  }
}

TEST(Settings, VersionAndHelpStopParsing) {
  // The unknown option after --version would be an error if it were read, so the result shows that
  // parsing stops at the first of the two.
  const char* version[] = {"qernsmgr-commmgr", "--version", "--bogus"};
  const char* help[] = {"qernsmgr-commmgr", "-h"};
  Options options;
  std::string error;
  EXPECT_EQ(ParseResult::kVersion,
            ParseOptions(3, const_cast<char**>(version), &options, &error));
  EXPECT_EQ(ParseResult::kHelp,
            ParseOptions(2, const_cast<char**>(help), &options, &error));
  // The version macro must be a string literal, as it is joined with its neighbours at compile
  // time.
  EXPECT_EQ("qernsmgr-commmgr " QERN_PROJECT_VERSION "\n", VersionText());
}

}  // namespace
}  // namespace commmgr

namespace daemontest {
namespace {

// The daemon itself: its watch dir and settle time from a file, its runtime
// directory from the command line; a bad file stops it with the line named.
TEST(DaemonConfig, StartsFromTheFileAndRefusesABadOne) {
  TempDir tmp;
  const std::string watch = tmp.Sub("watch");
  const std::string good = tmp.path() + "/good.conf";
  std::ofstream(good) << "# test\nwatch-dir = [\"" << watch
                      << "\"]\nsettle-ms = 50\nsocket-group = \"\"\n";
  // Mode 0600 keeps the file acceptable whatever the umask is, because one that group or others
  // can write is refused.
  chmod(good.c_str(), 0600);
  // The modem is there before the daemon starts, so it has to be found by the first look at the
  // watch directory.
  PtyInterface modem(watch, "usb-Acme_Modem_X100_SN1-if02-port0");
  Daemon daemon(tmp.Sub("run"), {"--config", good});
  ASSERT_TRUE(daemon.started()) << daemon.Log();
  EXPECT_TRUE(daemon.WaitForLog("settings from " + good, 2000)) << daemon.Log();
  RawClient client;
  ASSERT_TRUE(client.Connect(daemon.socketPath()));
  const std::vector<EnumDevice> devices = Enumerate(client);
  // Both sizes are asserted before the lists are indexed with 0.
  ASSERT_EQ(1u, devices.size()) << daemon.Log();
  ASSERT_EQ(1u, devices[0].ports.size());
  EXPECT_EQ(modem.slavePath(), devices[0].ports[0].path);
  // The number is kept as text with its leading zero, just as it stands between "-if" and "-port0"
  // in the link name.
  EXPECT_EQ("02", devices[0].ports[0].details.at("if"))
      << "the interface number from the link name";
  EXPECT_EQ(0, daemon.Stop());

  const std::string bad = tmp.path() + "/bad.conf";
  std::ofstream(bad) << "watch-dir = [\"" << watch << "\"]\n\nbaud = 12345\n";
  chmod(bad.c_str(), 0600);
  std::string log;
  // A bad config file ends the daemon with status 2, unlike the 0 of a normal stop or of
  // --version.
  EXPECT_EQ(2, RunDaemonToExit({"--config", bad}, &log));
  EXPECT_NE(std::string::npos,
            log.find(bad + ":3: baud: unsupported baud rate (got '12345')"))
      << log;

  EXPECT_EQ(0, RunDaemonToExit({"--version"}, &log));
  // The whole text is compared, so the earlier error output in the same string must have been
  // replaced and not added to.
  EXPECT_EQ("qernsmgr-commmgr " QERN_PROJECT_VERSION "\n", log);
}

}  // namespace
}  // namespace daemontest
