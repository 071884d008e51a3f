/*
 * Table tests for UTF-8 repair and validity, shell quoting, and parse_unsigned's accepted forms,
 * bounds and error texts.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Utf8, ReplacesEachMaximalIllFormedSubsequence) {
  // Overlong, surrogate and out-of-range inputs get one U+FFFD per byte. Their second byte falls
  // outside the narrowed range and the later bytes are stray continuations. A truncated sequence
  // gets a single U+FFFD.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                 // truncated 3-byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_replace(c.in), c.out) << c.in;
    // An input counts as valid exactly when repair leaves it unchanged, which ties both functions
    // to one definition.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(ShellQuote, WrapsAndEscapesSingleQuotes) {
  EXPECT_EQ(shell_quote("/a b"), "'/a b'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  // Empty text still yields two quotes, so a shell sees one empty argument.
  EXPECT_EQ(shell_quote(""), "''");
}

TEST(ParseUnsigned, AcceptsOnlyPlusAndDecimalDigitsWithinRange) {
  const struct {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    // A null error marks a row that must succeed with value. The UINT64_MAX rows test the overflow
    // guard at the type's limit.
    const char* error;
  } cases[] = {
      {"0", 10, 0, nullptr},
      {"+7", 10, 7, nullptr},
      {"010", 100, 10, nullptr},
      {"65535", 65535, 65535, nullptr},
      {"65536", 65535, {}, "number too large to fit in target type"},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, nullptr},
      {"18446744073709551616", UINT64_MAX, {}, "number too large to fit in target type"},
      {"", 10, {}, "cannot parse integer from empty string"},
      {"+", 10, {}, "invalid digit found in string"},
      {"-1", 10, {}, "invalid digit found in string"},
      {" 1", 10, {}, "invalid digit found in string"},
      {"0x10", 100, {}, "invalid digit found in string"},
      {"++1", 10, {}, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto got = parse_unsigned(c.text, c.max);
    if (c.value) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace korvane
