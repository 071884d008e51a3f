// Small text helpers shared by the engine and the desktop app.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as text: every maximal ill-formed subsequence becomes U+FFFD.
std::string utf8_replace(std::string_view bytes);

// Wraps `text` in single quotes for a POSIX shell; each single quote inside
// becomes '\''.
std::string shell_quote(std::string_view text);

// True when `text` holds a NUL byte; such a path would be cut short by C calls.
inline bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace korvane

#include <cstdint>
#include "common/error.h"

namespace korvane {

// Strict unsigned decimal: an optional "+", then one or more ASCII digits,
// nothing else, at most `max`. Errors use the texts "cannot parse integer
// from empty string", "invalid digit found in string" and "number too large
// to fit in target type".
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace korvane
