// The dashboard API's query strings: splitting, percent-decoding and the
// lenient number parameters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane {

using QueryMap = std::map<std::string, std::string>;

// Decodes one key or value: "+" is a space, "%XY" a byte given by two hex
// digits (an optional "+" sign counts as the first of them). The result must
// be UTF-8.
Result<std::string> percent_decode(std::string_view text);

// Splits at "&" (empty pieces skipped), then at each piece's first "=", and
// decodes both sides; a later key replaces an earlier one.
Result<QueryMap> parse_query(std::string_view query);

// The text under `key`, or `fallback` when absent.
std::string text_param(const QueryMap& params, const std::string& key,
                       std::string_view fallback);

// The unsigned 32-bit decimal under `key`; `fallback` when absent or when
// the text is not an optional "+" followed by digits in range.
std::uint32_t number_param(const QueryMap& params, const std::string& key,
                           std::uint32_t fallback);

}  // namespace korvane
