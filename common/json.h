// JSON as the engine and the desktop app write it: objects are std::map, so
// keys come out in ascending byte order at every depth.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane {

using Json = nlohmann::json;
// For the few documents whose member order is fixed by their format.
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting accepted from outside input. Parsing, dumping and the
// relabelling pass recurse, so untrusted documents are bounded.
inline constexpr int kMaxJsonDepth = 128;

// Parses `text`; nesting beyond `max_depth` and syntax errors are errors.
Result<Json> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// One line, no whitespace between tokens; invalid UTF-8 becomes U+FFFD.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// Two-space indentation, ": " between key and value.
std::string dump_pretty(const Json& value);

}  // namespace korvane
