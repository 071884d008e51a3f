/*
 * Checks and repairs UTF-8, quotes text for a shell and parses strict unsigned numbers.
 * is_valid_utf8 and utf8_replace walk the input with sequence_length, which returns either a whole
 * well-formed sequence or, through bad, how many bytes to replace with one U+FFFD.
 */
#include "common/text.h"

#include <cstdint>

namespace korvane {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not begin one. On 0, `*bad` is the length of the maximal
// ill-formed subsequence to replace by one U+FFFD (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t* bad) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  *bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The narrowed second-byte ranges reject overlongs after E0 and F0, surrogates after ED, and
    // code points above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes 80–BF, and C0, C1 and F5–FF, start no sequence, so each is replaced on
    // its own.
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A truncated or broken sequence reports the i bytes before the failure as one ill-formed run:
    // "\xE2\x82" at the end gives bad 2 and one U+FFFD.
    if (i >= s.size()) {
      *bad = i;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i]);
    const std::uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *bad = i;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes.substr(i), &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes.substr(i), &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A quote ends the quoted run, adds an escaped quote and reopens the run, so it's becomes
    // 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace korvane

namespace korvane {

Result<std::uint64_t> parse_unsigned(std::string_view text,
                                     std::uint64_t max) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The comparison comes before the multiply, so nothing overflows. With max 65535, value 6553
    // and digit 6 give (65535-6)/10 = 6552 < 6553, so 65536 fails. The digit > max test guards a
    // max below 9.
    if (digit > max || value > (max - digit) / 10)
      return fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace korvane
