/*
 * Turns a TOML text into changes to Options. ApplyConfigText parses the whole text, then hands
 * each top-level key to ApplyEntry, which picks a registered table parser or a row of the settings
 * table. Values become the text a command line would carry, so a setting needs just one apply
 * function. Table parsers must be registered before the text is applied.
 */
#include "config.h"

#include <toml++/toml.h>

#include <cstdio>
#include <map>
#include <utility>

namespace commmgr {
namespace {

std::string At(const std::string& sourceName,
               const toml::source_region& where) {
  return sourceName + ":" + std::to_string(where.begin.line) + ": ";
}

// A value of the file as the text the command line would carry.
bool ValueText(const toml::node& node, const Setting& setting,
               std::string* text, std::string* why) {
  if (setting.kind == SettingKind::kFlag) {
    if (const auto* flag = node.as_boolean()) {
      *text = flag->get() ? "true" : "false";
      return true;
    }
    *why = "takes a boolean (true or false)";
    return false;
  }
  if (const auto* string = node.as_string()) {
    *text = string->get();
    return true;
  }
  if (const auto* integer = node.as_integer()) {
    // The command line writes socket-mode in octal (0660); the file may
    // write 0o660 or 432, which is the same integer.
    const long long value = integer->get();
    // 0o660 and 432 both come out as "660". A negative value keeps %lld and its minus sign, since
    // %llo would print it as a huge unsigned number.
    char buffer[32];
    snprintf(buffer, sizeof buffer,
             setting.integerBase == 8 && value >= 0 ? "%llo" : "%lld", value);
    *text = buffer;
    return true;
  }
  *why = "takes a string or an integer";
  return false;
}

bool ApplyValue(const toml::node& node, const Setting& setting,
                const std::string& sourceName, Options* options,
                std::string* error) {
  std::string text, why;
  if (!ValueText(node, setting, &text, &why)) {
    *error = At(sourceName, node.source()) + setting.name + ": " + why;
    return false;
  }
  if (!setting.apply(text, options, &why)) {
    *error = SettingError(At(sourceName, node.source()), setting, text, why);
    return false;
  }
  return true;
}

std::map<std::string, ConfigTableParser>& TableParsers() {
  // Built on first use, so a parser can be registered even while other globals are still being
  // constructed.
  static std::map<std::string, ConfigTableParser> parsers;
  return parsers;
}

const ConfigTableParser* FindTableParser(const std::string& key) {
  const auto found = TableParsers().find(key);
  return found == TableParsers().end() ? nullptr : &found->second;
}

bool ApplyEntry(const toml::key& key, const toml::node& node,
                const std::string& sourceName, Options* options,
                std::string* error) {
  const std::string name(key.str());
  // Table parsers come first: a key registered there never reaches the settings table, even if a
  // setting has the same name.
  if (const ConfigTableParser* parser = FindTableParser(name))
    return (*parser)(node, sourceName, error);
  const Setting* setting = FindSetting(name);
  if (!setting) {
    *error = At(sourceName, key.source()) + "unknown setting '" + name + "'";
    return false;
  }
  if (!setting->inConfigFile) {
    *error = At(sourceName, key.source()) + "'" + name +
             "' is for the command line only";
    return false;
  }
  if (setting->kind != SettingKind::kList)
    return ApplyValue(node, *setting, sourceName, options, error);
  const toml::array* list = node.as_array();
  if (!list) {
    *error = At(sourceName, node.source()) + name +
             ": takes an array of strings ([\"...\"])";
    return false;
  }
  // Called once before the elements, and also for an empty array. If a later element fails, the
  // earlier ones stay applied.
  setting->reset(options);
  for (const toml::node& element : *list) {
    // ValueText would also take an integer, so lists need this check of their own.
    if (!element.is_string()) {
      *error = At(sourceName, element.source()) + name +
               ": takes an array of strings ([\"...\"])";
      return false;
    }
    if (!ApplyValue(element, *setting, sourceName, options, error))
      return false;
  }
  return true;
}

}  // namespace

void SetConfigTableParser(const std::string& key, ConfigTableParser parser) {
  TableParsers()[key] = std::move(parser);
}

bool ApplyConfigText(const std::string& text, const std::string& sourceName,
                     Options* options, std::string* error) {
  toml::table table;
  try {
    table = toml::parse(std::string_view(text), std::string_view(sourceName));
  } catch (const toml::parse_error& failure) {
    *error =
        At(sourceName, failure.source()) + std::string(failure.description());
    return false;
  }
  // A failure here leaves the settings applied so far in `options`; a parse error above leaves it
  // untouched. toml++ keeps a table sorted by key, so of two bad keys the first by name is
  // reported, not the first in the file.
  for (auto&& [key, node] : table)
    if (!ApplyEntry(key, node, sourceName, options, error)) return false;
  return true;
}

}  // namespace commmgr
