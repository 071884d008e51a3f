/*
 * Tests duplicates() on small catalogs, each written by write_catalog into a temporary directory.
 * The cases cover which rows can form a group, how groups are shaped and ordered, the caps of 8
 * examples and 40 groups, a missing catalog, and columns of the wrong type.
 */
#include <gtest/gtest.h>

#include "engine/query/query.h"
#include "engine/query/test_catalog.h"

namespace korvane {
namespace {

using testing::Row;
using testing::row;

constexpr std::int64_t kMiB = 1048576;

// allocated defaults to logical when omitted; row takes allocated before logical.
Row file(const std::string& path, std::int64_t logical, std::int64_t allocated = -1) {
  return row(path, "file", allocated < 0 ? logical : allocated, logical);
}

Result<Json> run(const std::vector<Row>& rows) {
  // A new directory for each call keeps cases from sharing a catalog.
  testing::TempDir dir;
  testing::write_catalog(dir.path(), rows);
  return duplicates(testing::context(dir.path()));
}

// Each case builds its own catalog and lists the logical_each of the groups it yields. The
// 10485760-byte (10 MiB) threshold is inclusive. An alias with files=0, or a protected copy,
// leaves its partner alone, so no group forms.
TEST(Duplicates, CandidateRule) {
  Row alias = file("/h/alias", 20 * kMiB, 0);
  alias.files = 0;  // a hard-link alias of /h/orig
  Row secret = file("/p/secret", 30 * kMiB);
  secret.risk = "protected";
  Row dir_a = row("/dirA", "directory", 40 * kMiB, 40 * kMiB);
  Row dir_b = row("/dirB", "directory", 40 * kMiB, 40 * kMiB);
  Row link_a = row("/linkA", "symlink", 0, 50 * kMiB);
  Row link_b = row("/linkB", "symlink", 0, 50 * kMiB);
  // Both links count as files, so only their kind keeps them out of a group.
  link_a.files = link_b.files = 1;
  const struct {
    const char* name;
    std::vector<Row> rows;
    std::vector<std::int64_t> lengths;
  } cases[] = {
      {"exactly 10 MiB", {file("/a", 10 * kMiB), file("/b", 10 * kMiB)}, {10 * kMiB}},
      {"one byte short", {file("/a", 10 * kMiB - 1), file("/b", 10 * kMiB - 1)}, {}},
      {"hard-link alias", {file("/h/orig", 20 * kMiB), alias}, {}},
      {"protected copy", {file("/p/public", 30 * kMiB), secret}, {}},
      {"directories", {dir_a, dir_b}, {}},
      {"not files", {link_a, link_b}, {}},
      {"different lengths", {file("/a", 11 * kMiB), file("/b", 12 * kMiB)}, {}},
  };
  for (const auto& c : cases) {
    auto reply = run(c.rows);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().text();
    std::vector<std::int64_t> lengths;
    for (const auto& g : (*reply)["groups"]) lengths.push_back(g["logical_each"]);
    EXPECT_EQ(lengths, c.lengths) << c.name;
  }
}

TEST(Duplicates, GroupShapeCountAndExamples) {
  std::vector<Row> rows;
  // Twelve 16 MiB files of 4096 allocated bytes sum to 49152, above the 15 MiB pair's 100 + 200 =
  // 300, so the 16 MiB group comes first.
  for (int i = 0; i < 12; ++i) rows.push_back(file("/t/f" + std::to_string(i), 16 * kMiB, 4096));
  rows.push_back(file("/u/x", 15 * kMiB, 100));
  rows.push_back(file("/u/y", 15 * kMiB, 200));
  auto reply = run(rows);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["verified"], false);
  EXPECT_EQ((*reply)["notice"],
            "Same-size candidates only, NOT verified duplicates. No reclaim "
            "estimate; content hashing is not performed.");
  const Json& groups = (*reply)["groups"];
  ASSERT_EQ(groups.size(), 2u);
  // Largest summed allocation first.
  EXPECT_EQ(groups[0]["count"], 12);
  EXPECT_EQ(groups[0]["logical_each"], 16 * kMiB);
  EXPECT_EQ(groups[0]["referenced_file_blocks_bytes"], 12 * 4096);
  // Only 8 of the 12 paths are kept.
  ASSERT_EQ(groups[0]["examples"].size(), 8u);
  for (const auto& p : groups[0]["examples"])
    EXPECT_EQ(p.get<std::string>().rfind("/t/f", 0), 0u) << p;
  // With fewer than 8 candidates, every path appears, in catalog order.
  EXPECT_EQ(groups[1], (Json{{"count", 2},
                             {"examples", {"/u/x", "/u/y"}},
                             {"logical_each", 15 * kMiB},
                             {"referenced_file_blocks_bytes", 300}}));
}

TEST(Duplicates, FortyGroupsWithTheLargestAllocation) {
  std::vector<Row> rows;
  // Group i has two files of length 10 MiB + i and allocated 1000 + i each, so its sum is 2 *
  // (1000 + i). The 40 largest are i = 49 down to 10, so the first sums to 2098 and the last has
  // length 10 MiB + 10.
  for (int i = 0; i < 50; ++i) {
    const std::int64_t len = 10 * kMiB + i;
    for (char c : {'a', 'b'})
      rows.push_back(file("/g" + std::to_string(i) + c, len, 1000 + i));
  }
  auto reply = run(rows);
  ASSERT_TRUE(reply) << reply.error().text();
  const Json& groups = (*reply)["groups"];
  ASSERT_EQ(groups.size(), 40u);
  EXPECT_EQ(groups.front()["referenced_file_blocks_bytes"], 2 * 1049);
  EXPECT_EQ(groups.back()["logical_each"], 10 * kMiB + 10);
}

TEST(Duplicates, MissingCatalog) {
  testing::TempDir dir;
  auto reply = duplicates(testing::context(dir.path()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "No completed index yet. Run tessary scan first.");
}

TEST(Duplicates, MistypedColumnFailsWhole) {
  testing::TempDir dir;
  Row a = file("/a", 10 * kMiB), b = file("/b", 10 * kMiB);
  testing::write_catalog(dir.path(), {a, b});
  {
    Database db = testing::open_catalog_rw(dir.path());
    // A path stored as a BLOB in a group member makes text_at fail, and the whole reply fails
    // rather than dropping that path.
    ASSERT_TRUE(db.exec("UPDATE entries SET path=CAST(path AS BLOB) WHERE path='/b'"));
  }
  auto reply = duplicates(testing::context(dir.path()));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().text().find("Invalid column type Blob"), std::string::npos);

  // A stray length of another type outside every group is no failure.
  testing::write_catalog(dir.path(), {a, b, file("/c", 30 * kMiB)});
  {
    Database db = testing::open_catalog_rw(dir.path());
    // A REAL length for /c forms no group of its own. The candidate pass skips its row by column
    // type, leaving only the 10 MiB pair.
    ASSERT_TRUE(db.exec("UPDATE entries SET logical=31457280.5 WHERE path='/c'"));
  }
  reply = duplicates(testing::context(dir.path()));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["groups"].size(), 1u);
}

}  // namespace
}  // namespace korvane
