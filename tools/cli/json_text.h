// The few pieces of JSON the tool writes (--json): strings with their
// escapes, and the time stamps' form.
#pragma once

#include <string>

namespace qerncli {

// `text` as a JSON string, quotes included. Control characters are escaped;
// bytes that are not valid UTF-8 are written as \u00XX of their value, so
// that every output is valid JSON whatever the device sent.
std::string JsonString(const std::string& text);

// The version of the JSON the tool prints: the first key of every object it
// prints (`{"version":1,...`). It goes up when a key changes its meaning or
// goes away, not when keys are added.
constexpr int kJsonFormatVersion = 1;

// `{"version":N,`: the start of every object the tool prints.
std::string JsonObjectStart();

}  // namespace qerncli
