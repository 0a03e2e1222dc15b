// The OS's part of the settings: the command line through getopt_long, and
// the config file read only when the daemon may trust it.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config.h"
#include "options.h"

namespace commmgr {
namespace {

// 1048576 bytes; a file of exactly this size still passes, since the check refuses larger ones
// only.
constexpr off_t kMaxConfigBytes = 1 << 20;

bool Fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

// Names the argument just before getopt's position. The bounds keep the index between 0 and argc -
// 1.
std::string OptionTried(int argc, char** argv) {
  return optind > 0 && optind <= argc ? argv[optind - 1] : "?";
}

// Collects the command line's settings in order, without applying them.
bool ReadCommandLine(int argc, char** argv, CommandLine* line,
                     std::string* error) {
  // Pointers into this vector go into line->values, so it has to stay in place for as long as the
  // CommandLine is used.
  const std::vector<Setting>& settings = Settings();
  std::vector<struct option> longOptions;
  // The leading colon makes getopt_long return ':' for a missing value instead of '?', which keeps
  // the two failures below apart.
  std::string shortOptions = ":";
  for (size_t i = 0; i < settings.size(); ++i) {
    const Setting& setting = settings[i];
    const int hasArgument =
        setting.kind == SettingKind::kFlag ? no_argument : required_argument;
    // Long options return 1000 plus their index, above any single letter: the entry at index 3
    // returns 1003 and is found again as 1003 - 1000.
    longOptions.push_back(
        {setting.name, hasArgument, nullptr, 1000 + static_cast<int>(i)});
    if (setting.letter) {
      shortOptions += setting.letter;
      if (hasArgument == required_argument) shortOptions += ':';
    }
  }
  // getopt_long finds the end of the table by this zeroed entry.
  longOptions.push_back({nullptr, 0, nullptr, 0});
  // Starts the scan at the first argument, and opterr = 0 stops getopt from printing messages of
  // its own; failures travel through *error.
  optind = 1;
  opterr = 0;
  int option;
  while ((option = getopt_long(argc, argv, shortOptions.c_str(),
                               longOptions.data(), nullptr)) != -1) {
    const Setting* setting = nullptr;
    if (option >= 1000) {
      setting = &settings[static_cast<size_t>(option - 1000)];
    } else {
      for (const Setting& candidate : settings)
        if (candidate.letter && candidate.letter == option)
          setting = &candidate;
    }
    if (option == ':')
      return Fail(error, "option needs a value: " + OptionTried(argc, argv));
    if (!setting)
      return Fail(error, "unknown option: " + OptionTried(argc, argv));
    // Ends the scan at once, so later arguments go unchecked: "--help --bogus" gives the help,
    // "--bogus --help" an error.
    if (setting->stop != ParseResult::kRun) {
      line->result = setting->stop;
      return true;
    }
    const std::string value =
        setting->kind == SettingKind::kFlag ? "true" : optarg;
    // The path is kept apart from the other values; when it is given twice, the last one wins.
    if (std::strcmp(setting->name, "config") == 0) {
      line->configGiven = true;
      line->configPath = value;
      continue;
    }
    line->values.emplace_back(setting, value);
  }
  if (optind < argc)
    return Fail(error, std::string("unexpected argument: ") + argv[optind]);
  return true;
}

// Opens first and then checks the open descriptor, so the file that was checked is the one that is
// read, even if the path is replaced meanwhile.
bool ReadTrustedFile(const std::string& path, std::string* text,
                     std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = "cannot read the config file " + path + ": " + strerror(errno);
    return false;
  }
  struct stat info;
  std::string why;
  if (fstat(fd, &info) != 0)
    why = strerror(errno);
  else if (!S_ISREG(info.st_mode))
    why = "not a regular file";
  else if (info.st_uid != 0 && info.st_uid != geteuid())
    why =
        "owned by uid " + std::to_string(info.st_uid) + ", neither root nor us";
  else if (info.st_mode & (S_IWGRP | S_IWOTH))
    why = "writable by group or others";
  else if (info.st_size > kMaxConfigBytes)
    why = "larger than 1 MiB";
  if (why.empty()) {
    text->resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // A read may return less than asked for, so it goes on until the size from fstat is reached.
    // The resize afterwards cuts the tail if the file became shorter.
    while (done < text->size()) {
      const ssize_t got = read(fd, &(*text)[done], text->size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    text->resize(done);
  }
  close(fd);
  if (why.empty()) return true;
  *error = "refusing the config file " + path + ": " + why;
  return false;
}

// Tests presence only, not whether the file may be read.
bool FileExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

}  // namespace

// The && matters: text from a refused file never reaches ApplyConfigText.
bool LoadConfigFile(const std::string& path, Options* options,
                    std::string* error) {
  std::string text;
  return ReadTrustedFile(path, &text, error) &&
         ApplyConfigText(text, path, options, error);
}

// The command line is collected in full before CombineSettings sees it, together with the
// functions that find and load a config file.
ParseResult ParseOptions(int argc, char** argv, Options* options,
                         std::string* error) {
  CommandLine line;
  if (!ReadCommandLine(argc, argv, &line, error)) return ParseResult::kError;
  return CombineSettings(line, options, error,
                         ConfigFileLoader{FileExists, LoadConfigFile});
}

}  // namespace commmgr
