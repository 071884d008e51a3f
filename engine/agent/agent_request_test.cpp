/*
 * Checks that the token always comes from the grant and that each refusal wins in the documented
 * order.
 */
#include "engine/agent/agent_request.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(AgentRequest, TokenComesOnlyFromTheGrant) {
  struct Case {
    const char* text;
    const char* grant;
    Json expected;
  };
  const Case cases[] = {
      {R"({"action":"list","path":"/a"})", "T1",
       {{"action", "list"}, {"path", "/a"}, {"token", "T1"}}},
      {R"({"action":"read","token":"forged"})", "T2",
       {{"action", "read"}, {"token", "T2"}}},
      {"null", "T3", {{"token", "T3"}}},
      {" { } ", "", {{"token", ""}}},  // an empty grant is passed on as is
  };
  for (const auto& c : cases) {
    auto request = agent_request(c.text, c.grant);
    ASSERT_TRUE(request) << c.text << ": " << request.error().text();
    EXPECT_EQ(*request, c.expected) << c.text;
  }
}

TEST(AgentRequest, RefusalsInOrder) {
  struct Case {
    const char* text;
    const char* grant;
    std::string error_prefix;
  };
  // Two hundred nested arrays exceed the parser's depth limit, a parse failure reported even with
  // a valid grant.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      // A malformed request is reported before the grant is looked at.
      {"{\"action\":", nullptr, "[json.exception.parse_error.101]"},
      {"", "T", "[json.exception.parse_error.101]"},
      {deep.c_str(), "T", "JSON nesting is too deep"},
      {"{}", nullptr, kNoGrantMessage},
      {"{}", "\xff\xfe", kNoGrantMessage},
      {"[1]", nullptr, kNoGrantMessage},
      {"[1]", "T", kNotObjectMessage},
      {"\"list\"", "T", kNotObjectMessage},
      {"42", "T", kNotObjectMessage},
      {"false", "T", kNotObjectMessage},
  };
  for (const auto& c : cases) {
    auto request = agent_request(c.text, c.grant);
    ASSERT_FALSE(request) << c.text;
    // rfind at position 0 returning 0 is a prefix test.
    EXPECT_EQ(request.error().text().rfind(c.error_prefix, 0), 0u)
        << c.text << " gave " << request.error().text();
  }
}

}  // namespace
}  // namespace korvane
