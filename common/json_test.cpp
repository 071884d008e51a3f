/*
 * Pins key order, UTF-8 repair on output and the exact depth boundary of parse_json.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Json, KeysInByteOrderAtEveryDepthBothForms) {
  Json v = {{"b", 1}, {"B", {{"z", 1}, {"a", Json::array({1, 2})}}}, {"a", nullptr}};
  // Upper-case "B" sorts before "a" by byte value, and the nested object is sorted as well.
  EXPECT_EQ(dump_compact(v), R"({"B":{"a":[1,2],"z":1},"a":null,"b":1})");
  EXPECT_EQ(dump_pretty(Json{{"k", {{"x", 1}}}}), "{\n  \"k\": {\n    \"x\": 1\n  }\n}");
}

TEST(Json, InvalidUtf8IsReplacedWhenWritten) {
  EXPECT_EQ(dump_compact(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, ParseRejectsSyntaxErrorsAndExcessiveNesting) {
  EXPECT_FALSE(parse_json("{"));
  // Exactly max_depth levels pass and one more fails, which fixes the >= comparison in the guard.
  EXPECT_TRUE(parse_json(std::string(10, '[') + std::string(10, ']'), 10));
  auto deep = parse_json(std::string(11, '[') + std::string(11, ']'), 10);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "JSON nesting is too deep");
}

}  // namespace
}  // namespace korvane
