/*
 * Tests of list() against small catalogs written into a temporary state directory. Each call
 * passes a mode, query, limit and offset and checks the returned paths in order, the paging
 * fields, or the error. The cases cover each mode's filter, the literal treatment of SQL wildcard
 * characters, ordering by allocation then path, the clamp on limit, and the lookahead row behind
 * has_more. They also cover the full row shape, refused modes, a missing catalog, mistyped
 * columns, and browse's mapping of typed paths.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/query/query.h"
#include "engine/query/test_catalog.h"

namespace korvane {
namespace {

using testing::Row;
using testing::row;

// A small tree: directories with roll-ups, files whose names carry SQL
// wildcard characters, a tie on allocation and a non-file entry.
std::vector<Row> tree() {
  // Caches sits exactly at the candidates allocation threshold and Cache2 one byte under, showing
  // the bound is inclusive. big.iso is review but a file, and keep_dir is large but keeps the
  // default risk, so each misses one candidates condition.
  Row caches = row("/d/Caches", "directory", 104857600);
  caches.risk = "review";
  Row small_cache = row("/d/Cache2", "directory", 104857599);
  small_cache.risk = "review";
  Row review_file = row("/d/big.iso", "file", 300000000);
  review_file.risk = "review";
  Row keep_dir = row("/d/keep", "directory", 200000000);
  // The fourth row() argument is the logical size, as RowCarriesEveryColumn shows. empty.txt has
  // no allocation, so files skips it, and the symlink is matched only by search.
  std::vector<Row> rows = {
      row("/d", "directory", 800000000),
      row("/d/Library", "directory", 200),
      row("/d/Library/a.bin", "file", 200, 150),
      row("/d/b_1.txt", "file", 50, 40),
      row("/d/b%1.txt", "file", 50, 40),
      row("/d/bx1.txt", "file", 50, 40),
      row("/d/empty.txt", "file", 0),
      row("/d/link", "symlink", 0),
      caches, small_cache, review_file, keep_dir,
  };
  return rows;
}

// Keeps reply order, so comparisons check order as well as membership.
std::vector<std::string> paths(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& e : reply["entries"]) out.push_back(e["path"]);
  return out;
}

class ListTest : public ::testing::Test {
 protected:
  // Rewrites the catalog before every test, so one test's edits never reach another.
  void SetUp() override { testing::write_catalog(dir.path(), tree()); }
  testing::TempDir dir;
};

TEST_F(ListTest, FiltersOrderAndLiteralQueries) {
  using V = std::vector<std::string>;
  // Expected dirs order follows allocation: /d 800000000, /d/keep 200000000, Caches 104857600,
  // Cache2 104857599, Library 200.
  const struct {
    const char* mode;
    const char* query;
    V want;
  } cases[] = {
      {"dirs", "", {"/d", "/d/keep", "/d/Caches", "/d/Cache2", "/d/Library"}},
      {"dirs", "Library", {"/d/Library"}},
      // "dirs" compares case-sensitively, "search" folds ASCII letters.
      {"dirs", "LIBRARY", {}},
      {"search", "LIBRARY", {"/d/Library", "/d/Library/a.bin"}},
      // Ties on allocation come in byte order of the path.
      {"files", "", {"/d/big.iso", "/d/Library/a.bin", "/d/b%1.txt",
                     "/d/b_1.txt", "/d/bx1.txt"}},
      {"files", "b_", {"/d/b_1.txt"}},
      {"search", "%", {"/d/b%1.txt"}},
      {"search", "_", {"/d/b_1.txt"}},
      {"search", "'", {}},
      {"candidates", "", {"/d/Caches"}},
      {"candidates", "Cache", {"/d/Caches"}},
      {"browse", "/d/Library", {"/d/Library/a.bin"}},
      {"browse", "/d/Library/a.bin", {}},
      {"browse", "/nowhere", {}},
  };
  // A limit of 200 covers every row of tree(), so has_more is false in every case.
  for (const auto& c : cases) {
    auto reply = list(testing::context(dir.path()), c.mode, c.query, 200, 0);
    ASSERT_TRUE(reply) << c.mode << " " << c.query << ": " << reply.error().text();
    EXPECT_EQ(paths(*reply), c.want) << c.mode << " " << c.query;
    EXPECT_EQ((*reply)["has_more"], false) << c.mode << " " << c.query;
    EXPECT_EQ((*reply)["mode"], c.mode);
  }
  // An empty search matches every entry of every kind.
  auto all = list(testing::context(dir.path()), "search", "", 200, 0);
  ASSERT_TRUE(all);
  // tree() has 12 rows, including the symlink and the zero-size file, and an empty search returns
  // all of them.
  EXPECT_EQ((*all)["entries"].size(), tree().size());
}

TEST_F(ListTest, PagingClampAndHasMore) {
  // /d has 10 direct children.
  const struct {
    std::uint32_t limit, offset;
    std::size_t rows;
    bool has_more;
    std::uint32_t effective;
  } cases[] = {
      {10, 0, 10, false, 10},  // exactly the limit: no further page
      {9, 0, 9, true, 9},      // one more than the limit
      {0, 0, 1, true, 1},      // 0 is raised to 1
      {4, 8, 2, false, 4},     // the last, partial page
      {4, 6, 4, false, 4},
      {4, 10, 0, false, 4},    // offset at the end
      {4, 4000000000u, 0, false, 4},
  };
  // {4,8} runs LIMIT 5 OFFSET 8 and gets 2 rows, so there is no lookahead row. {4,6} gets exactly
  // 4, so has_more is still false. The offset 4000000000 fits a uint32, returns nothing and is
  // echoed unchanged.
  for (const auto& c : cases) {
    auto reply = list(testing::context(dir.path()), "browse", "/d", c.limit, c.offset);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ((*reply)["entries"].size(), c.rows) << c.limit << "/" << c.offset;
    EXPECT_EQ((*reply)["has_more"], c.has_more) << c.limit << "/" << c.offset;
    EXPECT_EQ((*reply)["limit"], c.effective);
    EXPECT_EQ((*reply)["offset"], c.offset);
  }
  // Pages follow one another without gaps or repeats.
  auto first = list(testing::context(dir.path()), "browse", "/d", 6, 0);
  auto second = list(testing::context(dir.path()), "browse", "/d", 6, 6);
  ASSERT_TRUE(first && second);
  auto whole = paths(*first);
  for (auto& p : paths(*second)) whole.push_back(p);
  auto all = list(testing::context(dir.path()), "browse", "/d", 200, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(whole, paths(*all));
}

// 250 files with allocated 1000 down to 751, so index 199 is i=199, path f1199. A 201st row
// exists, so has_more is true.
TEST(List, LimitAboveTwoHundredIsClamped) {
  testing::TempDir dir;
  std::vector<Row> rows;
  for (int i = 0; i < 250; ++i)
    rows.push_back(row("/m/f" + std::to_string(1000 + i), "file", 1000 - i));
  testing::write_catalog(dir.path(), rows);
  auto reply = list(testing::context(dir.path()), "files", "", 1000, 0);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["limit"], 200);
  EXPECT_EQ((*reply)["entries"].size(), 200u);
  EXPECT_EQ((*reply)["has_more"], true);
  EXPECT_EQ((*reply)["entries"][199]["path"], "/m/f1199");
}

// The values not given to row() show its defaults: files 1, mtime 0, risk "keep", category
// "Projects & other". The name is the last path component.
TEST_F(ListTest, RowCarriesEveryColumn) {
  auto reply = list(testing::context(dir.path()), "browse", "/d/Library", 5, 0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"entries",
                           {{{"allocated", 200},
                             {"category", "Projects & other"},
                             {"files", 1},
                             {"kind", "file"},
                             {"logical", 150},
                             {"mtime", 0},
                             {"name", "a.bin"},
                             {"path", "/d/Library/a.bin"},
                             {"risk", "keep"}}}},
                          {"has_more", false},
                          {"limit", 5},
                          {"mode", "browse"},
                          {"offset", 0}}));
}

// A different case, an empty string, a singular form and a trailing space are all refused by the
// exact match.
TEST_F(ListTest, UnknownModesAreRefused) {
  for (const char* mode : {"Dirs", "", "file", "dirs "}) {
    auto reply = list(testing::context(dir.path()), mode, "", 10, 0);
    ASSERT_FALSE(reply) << mode;
    EXPECT_EQ(reply.error().text(), "Unknown list mode") << mode;
  }
}

// Even with an unknown mode, the missing-catalog error comes first, carrying SQLite's open error
// as its single cause.
TEST(List, MissingCatalogIsReportedBeforeTheMode) {
  testing::TempDir dir;
  for (const char* mode : {"dirs", "Bogus"}) {
    auto reply = list(testing::context(dir.path()), mode, "", 10, 0);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message,
              "No completed index yet. Run tessary scan first.");
    EXPECT_EQ(reply.error().causes,
              std::vector<std::string>{"unable to open database file"});
  }
}

// Each case rewrites the catalog and then damages one column of the only row browse returns: NULL,
// text or a real in an integer column, NULL text, or a blob in a text column. Because read_row
// demands exact storage types, each must fail the listing.
TEST_F(ListTest, NullOrMistypedColumnFailsTheListing) {
  const char* damage[] = {
      "UPDATE entries SET allocated=NULL WHERE path='/d/Library/a.bin'",
      "UPDATE entries SET mtime='yesterday' WHERE path='/d/Library/a.bin'",
      "UPDATE entries SET logical=1.5 WHERE path='/d/Library/a.bin'",
      "UPDATE entries SET name=NULL WHERE path='/d/Library/a.bin'",
      "UPDATE entries SET risk=x'6b656570' WHERE path='/d/Library/a.bin'",
      "UPDATE entries SET path=CAST('/d/Library/a.bin' AS BLOB) "
      "WHERE path='/d/Library/a.bin'",
  };
  for (const char* sql : damage) {
    testing::write_catalog(dir.path(), tree());
    {
      // Scoped so the writable handle closes before list() reads.
      Database db = testing::open_catalog_rw(dir.path());
      ASSERT_TRUE(db.exec(sql)) << sql;
    }
    auto reply = list(testing::context(dir.path()), "browse", "/d/Library", 10, 0);
    ASSERT_FALSE(reply) << sql;
    EXPECT_NE(reply.error().message.find("Invalid column type"), std::string::npos)
        << sql << ": " << reply.error().text();
  }
}

// The third write_catalog argument is the catalog's root. Under the Data-volume root, both typed
// forms reach the prefixed row. Under "/", each form stays as typed and finds the row that
// literally has that path.
TEST(List, BrowseMapsTypedPathsOntoTheDataVolume) {
  testing::TempDir dir;
  const std::vector<Row> rows = {
      row("/System/Volumes/Data/Users", "directory", 10),
      row("/System/Volumes/Data/Users/ana", "directory", 10),
      row("/Users/ana", "directory", 5),
  };
  using V = std::vector<std::string>;
  const struct {
    const char* root;
    const char* typed;
    V want;
  } cases[] = {
      {"/System/Volumes/Data", "/Users", {"/System/Volumes/Data/Users/ana"}},
      {"/System/Volumes/Data", "/System/Volumes/Data/Users",
       {"/System/Volumes/Data/Users/ana"}},
      {"/", "/Users", {"/Users/ana"}},
      {"/", "/System/Volumes/Data/Users", {"/System/Volumes/Data/Users/ana"}},
  };
  for (const auto& c : cases) {
    testing::write_catalog(dir.path(), rows, c.root);
    auto reply = list(testing::context(dir.path()), "browse", c.typed, 10, 0);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(paths(*reply), c.want) << c.root << " " << c.typed;
  }
  // Only browse maps its query: a search keeps the text as typed.
  testing::write_catalog(dir.path(), rows, "/System/Volumes/Data");
  // Search matches both rows because instr() finds "/Users/ana" inside the prefixed path as well.
  auto search = list(testing::context(dir.path()), "search", "/Users/ana", 10, 0);
  ASSERT_TRUE(search);
  EXPECT_EQ(paths(*search),
            (V{"/System/Volumes/Data/Users/ana", "/Users/ana"}));
}

}  // namespace
}  // namespace korvane
