/*
 * Checks the query-string helpers against fixed tables: percent_decode's output or exact error
 * text, parse_query's splitting and last-value rule, and the silent fallbacks of number_param and
 * text_param.
 */
#include "engine/serve/query_string.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(PercentDecode, DecodesOrFailsWithTheParserText) {
  struct Case {
    std::string input;
    std::string decoded;  // empty when `error` is set
    std::string error;
  };
  // Error texts are compared verbatim, so they pin which check fires first: "%+" is too short
  // before any digit is read, while "%\xC3\xA9" is valid UTF-8 and reaches the digit check.
  const Case cases[] = {
      {"50%25+off", "50% off", ""},
      {"a%2Fb%2fc", "a/b/c", ""},
      {"%+5", "\x05", ""},
      {"%C3%A9", "\xC3\xA9", ""},
      {"plain", "plain", ""},
      {"%4", "", "Invalid percent encoding"},
      {"ab%", "", "Invalid percent encoding"},
      {"%zz", "", "invalid digit found in string"},
      {"%-5", "", "invalid digit found in string"},
      {"%+", "", "Invalid percent encoding"},
      {"%+g", "", "invalid digit found in string"},
      {"%++", "", "invalid digit found in string"},
      {"%\xC3\xA9", "", "invalid digit found in string"},
      {"%\xC3z", "", "invalid utf-8 sequence"},
      {"%C3", "", "invalid utf-8 sequence"},
      {"\xFF", "", "invalid utf-8 sequence"},
  };
  for (const auto& c : cases) {
    auto got = percent_decode(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().text();
      EXPECT_EQ(*got, c.decoded) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input << " decoded to " << *got;
      EXPECT_EQ(got.error().text(), c.error) << c.input;
    }
  }
}

TEST(ParseQuery, SplitsSkipsEmptyPiecesAndLetsTheLastValueWin) {
  // Leading, doubled and trailing "&" make empty pieces that are skipped, "eq=x=y" splits only at
  // its first "=", and the later "q" replaces the earlier one.
  auto params = parse_query("&q=a&&q=b&flag&eq=x=y&%6Bey=v+w&");
  ASSERT_TRUE(params) << params.error().text();
  const QueryMap expected = {
      {"q", "b"}, {"flag", ""}, {"eq", "x=y"}, {"key", "v w"}};
  EXPECT_EQ(*params, expected);
  EXPECT_TRUE(parse_query("")->empty());
}

TEST(ParseQuery, AnyBadPieceFailsTheWhole) {
  // A valid first piece does not rescue a bad later one: the whole call fails.
  EXPECT_EQ(parse_query("q=ok&x=%4").error().text(), "Invalid percent encoding");
  EXPECT_EQ(parse_query("%zz=1").error().text(),
            "invalid digit found in string");
}

TEST(NumberParam, FallsBackSilentlyOnAnythingButPlainDecimal) {
  struct Case {
    const char* text;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"40", 40},         {"+7", 7},   {"007", 7},
      {"4294967295", 4294967295u},     {"4294967296", 60},
      {"-5", 60},         {"abc", 60}, {"", 60},
      {" 5", 60},         {"5 ", 60},  {"+", 60},
      {"0x10", 60},
  };
  for (const auto& c : cases) {
    const QueryMap params = {{"limit", c.text}};
    EXPECT_EQ(number_param(params, "limit", 60), c.expected) << c.text;
  }
  EXPECT_EQ(number_param({}, "offset", 0), 0u);
  EXPECT_EQ(text_param({}, "mode", "dirs"), "dirs");
  // A key that is present with an empty value returns that empty value; only an absent key uses
  // the fallback.
  EXPECT_EQ(text_param({{"mode", ""}}, "mode", "dirs"), "");
}

}  // namespace
}  // namespace korvane
