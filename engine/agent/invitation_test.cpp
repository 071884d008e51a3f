/*
 * Tests that invitation quotes the engine and state-directory paths into exactly one CLI line,
 * replaces invalid UTF-8 and keeps the fixed fields. cli_lines splits the text at line feeds and
 * picks out the lines that begin with "CLI: ".
 */
#include "engine/agent/invitation.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// The "CLI: " lines of an invitation text.
std::vector<std::string> cli_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    // When end is npos, end - start wraps to a huge count and substr takes the rest of the text,
    // so the last line, which has no line feed after it, is still checked.
    const std::string line = text.substr(start, end - start);
    // rfind from position 0 can only match at the start, so this works as a prefix test.
    if (line.rfind("CLI: ", 0) == 0) out.push_back(line);
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

TEST(Invitation, CommandLineIsQuotedAndValidText) {
  struct Case {
    std::string engine, state_dir, cli;
  };
  const Case cases[] = {
      {"/opt/korvane/tessary", "/home/a/.local/share/tessary",
       "CLI: '/opt/korvane/tessary' --data '/home/a/.local/share/tessary'"},
      {"/opt/it's/tessary", "/tmp/o'neil's data",
       R"(CLI: '/opt/it'\''s/tessary' --data '/tmp/o'\''neil'\''s data')"},
      {"/bin/t\xff", "/d\xc3",
       "CLI: '/bin/t\xef\xbf\xbd' --data '/d\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) {
    const Json inv = invitation(c.engine, c.state_dir);
    EXPECT_EQ(inv["access"], "index_only");
    EXPECT_EQ(inv["product"], "Korvane");
    EXPECT_EQ(inv["schema_version"], 2);
    EXPECT_EQ(inv.size(), 4u);
    const auto text = inv["text"].get<std::string>();
    const auto lines = cli_lines(text);
    ASSERT_EQ(lines.size(), 1u) << c.cli;
    EXPECT_EQ(lines[0], c.cli);
    EXPECT_EQ(text.back(), '.');  // no final line feed
    EXPECT_NO_THROW((void)inv.dump()) << "text must be valid UTF-8";
  }
}

}  // namespace
}  // namespace korvane
