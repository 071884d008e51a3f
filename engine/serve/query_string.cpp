/*
 * Percent-decodes the dashboard's query strings into a sorted key/value map and reads text or
 * unsigned parameters from that map with fallbacks. parse_query cuts the query into pieces and
 * passes each key and value to percent_decode, which turns each escape into a byte through
 * escaped_byte. The first error at any level fails the whole parse.
 */
#include "engine/serve/query_string.h"

#include "common/text.h"

namespace korvane {
namespace {

constexpr const char* kBadEncoding = "Invalid percent encoding";
constexpr const char* kBadDigit = "invalid digit found in string";
constexpr const char* kBadUtf8 = "invalid utf-8 sequence";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two bytes after "%" as an unsigned hexadecimal number; a leading "+"
// is part of the number syntax, so "+5" is 5.
Result<unsigned char> escaped_byte(std::string_view two) {
  // UTF-8 is checked before the digits, so "%\xC3z" fails as bad UTF-8 while "%\xC3\xA9" fails as
  // a bad digit.
  if (!is_valid_utf8(two)) return fail(kBadUtf8);
  std::string_view digits = two;
  // Only one "+" is stripped, so "%++" fails as a bad digit; the two-byte input keeps the value at
  // most 255.
  if (digits.front() == '+') digits.remove_prefix(1);
  unsigned value = 0;
  for (char c : digits) {
    const int d = hex_digit(c);
    if (d < 0) return fail(kBadDigit);
    value = value * 16 + static_cast<unsigned>(d);
  }
  return static_cast<unsigned char>(value);
}

}  // namespace

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // An escape needs the "%" and two more bytes, so "ab%" and "%4" fail here; because i is
      // below size, the subtraction cannot wrap.
      if (text.size() - i < 3) return fail(kBadEncoding);
      auto byte = escaped_byte(text.substr(i + 1, 2));
      if (!byte) return std::unexpected(byte.error());
      out.push_back(static_cast<char>(*byte));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // The whole output is checked because one character can span several escapes: "%C3%A9" passes,
  // but "%C3" alone fails.
  if (!is_valid_utf8(out)) return fail(kBadUtf8);
  return out;
}

Result<QueryMap> parse_query(std::string_view query) {
  QueryMap params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{}
                                          : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    auto key = percent_decode(piece.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    // A piece with no "=" gets an empty value, so "flag" maps to "".
    auto value = percent_decode(eq == std::string_view::npos
                                    ? std::string_view{}
                                    : piece.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    params.insert_or_assign(std::move(*key), std::move(*value));
  }
  return params;
}

std::string text_param(const QueryMap& params, const std::string& key,
                       std::string_view fallback) {
  const auto it = params.find(key);
  return it == params.end() ? std::string(fallback) : it->second;
}

std::uint32_t number_param(const QueryMap& params, const std::string& key,
                           std::uint32_t fallback) {
  const auto it = params.find(key);
  if (it == params.end()) return fallback;
  auto value = parse_unsigned(it->second, UINT32_MAX);
  // Any parse failure, such as " 5", "-5" or "4294967296", yields the fallback rather than an
  // error.
  return value ? static_cast<std::uint32_t>(*value) : fallback;
}

}  // namespace korvane
