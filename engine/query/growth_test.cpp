/*
 * Tests of growth(), which reads history.sqlite in the state directory and compares retained
 * per-path allocation samples between snapshots. A missing history is an error and is not created.
 * Fewer than two snapshots gives empty entries with a fixed notice. Otherwise only the oldest and
 * newest snapshots are compared, and at most sixty deltas are kept, largest first. A NULL column
 * or a missing table fails the whole reply.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/query/query.h"
#include "engine/query/test_catalog.h"

namespace korvane {
namespace {

using testing::Sample;

// The error text is SQLite's own, and access() confirms that the failed open did not create the
// file as a side effect.
TEST(Growth, MissingHistoryIsTheSqliteErrorAndIsNotCreated) {
  testing::TempDir dir;
  auto reply = growth(testing::context(dir.path()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "unable to open database file");
  EXPECT_NE(::access((dir.path() + "/history.sqlite").c_str(), F_OK), 0);
}

TEST(Growth, FewerThanTwoSnapshotsIsEmpty) {
  testing::TempDir dir;
  // The first pass has no samples, so it counts 0 snapshots. The second rewrites the history with
  // two rows sharing timestamp 100, and the expected count of 1 shows snapshots are counted per
  // distinct timestamp, not per row.
  testing::write_history(dir.path(), {});
  for (int snapshots : {0, 1}) {
    if (snapshots == 1) testing::write_history(dir.path(), {{100, "/a", 5}, {100, "/b", 6}});
    auto reply = growth(testing::context(dir.path()));
    ASSERT_TRUE(reply) << reply.error().text();
    // Even with no entries, the reply still carries the notice and the snapshot count.
    EXPECT_EQ(*reply,
              (Json{{"entries", Json::array()},
                    {"notice",
                     "Directory growth compares retained top-directory samples, "
                     "not file event history. Requires two scans; nested rows "
                     "overlap."},
                    {"snapshots", snapshots}}));
  }
}

// Traced: /grew-more 1→1001 gives 1000, /grew 10→60 gives 50, /same gives 0, and /shrank 500→100
// gives -400. /vanished is absent from the newest snapshot and /appeared from the oldest, so
// neither is listed. Order is by delta, descending.
TEST(Growth, ComparesOldestWithNewestOnly) {
  testing::TempDir dir;
  testing::write_history(dir.path(), {
      // oldest
      {100, "/grew", 10}, {100, "/shrank", 500}, {100, "/same", 7},
      {100, "/vanished", 9}, {100, "/grew-more", 1},
      // middle: ignored, even where it would change the answer
      {200, "/grew", 9999}, {200, "/appeared", 1}, {200, "/shrank", 1},
      // newest
      {300, "/grew", 60}, {300, "/shrank", 100}, {300, "/same", 7},
      {300, "/appeared", 1000}, {300, "/grew-more", 1001},
  });
  auto reply = growth(testing::context(dir.path()));
  ASSERT_TRUE(reply) << reply.error().text();
  // All three timestamps are counted even though the middle one plays no part in the deltas.
  EXPECT_EQ((*reply)["snapshots"], 3);
  EXPECT_EQ((*reply)["entries"],
            (Json{{{"delta", 1000}, {"from", 100}, {"path", "/grew-more"}, {"to", 300}},
                  {{"delta", 50}, {"from", 100}, {"path", "/grew"}, {"to", 300}},
                  {{"delta", 0}, {"from", 100}, {"path", "/same"}, {"to", 300}},
                  {{"delta", -400}, {"from", 100}, {"path", "/shrank"}, {"to", 300}}}));
}

// Seventy paths grow by 0..69 between timestamps 1 and 2. Keeping the sixty largest leaves deltas
// 69 down to 10 (69 - 59 = 10).
TEST(Growth, AtMostSixtyLargestDeltas) {
  testing::TempDir dir;
  std::vector<Sample> samples;
  for (int i = 0; i < 70; ++i) {
    samples.push_back({1, "/d" + std::to_string(i), 0});
    samples.push_back({2, "/d" + std::to_string(i), i});
  }
  testing::write_history(dir.path(), samples);
  auto reply = growth(testing::context(dir.path()));
  ASSERT_TRUE(reply) << reply.error().text();
  const Json& entries = (*reply)["entries"];
  ASSERT_EQ(entries.size(), 60u);
  EXPECT_EQ(entries.front()["delta"], 69);
  EXPECT_EQ(entries.back()["delta"], 10);
}

TEST(Growth, BrokenHistoryFailsWhole) {
  testing::TempDir dir;
  testing::write_history(dir.path(), {{1, "/a", 1}, {2, "/a", 2}, {1, "/b", 1}, {2, "/b", 2}});
  {
    // The scoped block closes this writable connection before growth() opens the file.
    auto db = Database::open(dir.path() + "/history.sqlite", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    // One NULL allocated value fails the whole reply instead of dropping that path; the message
    // comes from the column reader.
    ASSERT_TRUE(db->exec("UPDATE samples SET allocated=NULL WHERE path='/b' AND at=2"));
  }
  auto reply = growth(testing::context(dir.path()));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().text().find("Invalid column type Null"), std::string::npos)
      << reply.error().text();

  {
    auto db = Database::open(dir.path() + "/history.sqlite", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    // With the table gone, the SQLite prepare error reaches the caller as its plain text.
    ASSERT_TRUE(db->exec("DROP TABLE samples"));
  }
  reply = growth(testing::context(dir.path()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "no such table: samples");
}

}  // namespace
}  // namespace korvane
