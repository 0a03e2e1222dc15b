// The config file of qernsmgr-commmgr: TOML, one key per setting of the
// options table (options.h), under the setting's long name.
#pragma once

#include <toml++/toml.h>

#include <functional>
#include <string>

#include "options.h"

#define QERN_DEFAULT_CONFIG_PATH "/etc/qernsmgr/commmgr.conf"

namespace commmgr {

constexpr const char kDefaultConfigPath[] = QERN_DEFAULT_CONFIG_PATH;

// Reads the file at `path` and applies its settings. The file must be a
// regular file owned by root or by us and writable by nobody else (it
// decides who may use the modems). False with `error` set, in the form
// "PATH:LINE: why" when a line is to blame. Defined by the OS layer (the
// checks are the OS's); it applies the text with ApplyConfigText.
bool LoadConfigFile(const std::string& path, Options* options,
                    std::string* error);

// Applies the settings of a config text; `sourceName` stands for the file
// in error texts.
bool ApplyConfigText(const std::string& text, const std::string& sourceName,
                     Options* options, std::string* error);

// A top-level key of the file that an OS layer reads itself (the Linux
// daemon's [[remote]] tables): set before the file is read. The parser gets
// the key's value and the file's name for messages ("FILE:LINE: ...").
using ConfigTableParser =
    std::function<bool(const toml::node& value, const std::string& sourceName,
                       std::string* error)>;
void SetConfigTableParser(const std::string& key, ConfigTableParser parser);

}  // namespace commmgr
