// Directory growth between the oldest and the newest retained snapshot.
#include "engine/cli/sqlite.h"
#include "engine/cli/state.h"
#include "engine/query/query.h"

namespace korvane {
namespace {

constexpr const char* kGrowthNotice =
    "Directory growth compares retained top-directory samples, not file "
    "event history. Requires two scans; nested rows overlap.";

constexpr const char* kCountSql = "SELECT COUNT(DISTINCT at) FROM samples";
constexpr const char* kCompareSql =
    "SELECT b.path,b.allocated-a.allocated,a.at,b.at FROM samples a JOIN "
    "samples b ON a.path=b.path WHERE a.at=(SELECT MIN(at) FROM samples) AND "
    "b.at=(SELECT MAX(at) FROM samples) ORDER BY b.allocated-a.allocated "
    "DESC LIMIT 60";

// A scan commits its samples in one transaction; wait briefly for it rather
// than failing while it holds the lock.
constexpr int kBusyWaitMs = 2000;

Result<Json> read_entry(const Statement& st) {
  auto path = st.text_at(0);
  if (!path) return std::unexpected(path.error());
  Json entry = {{"path", std::move(*path)}};
  static constexpr const char* kInts[] = {"delta", "from", "to"};
  for (int i = 0; i < 3; ++i) {
    auto v = st.int64_at(i + 1);
    if (!v) return std::unexpected(v.error());
    entry[kInts[i]] = *v;
  }
  return entry;
}

}  // namespace

Result<Json> growth(const EngineContext& ctx) {
  // Read-only without create: a query never brings the history into being.
  auto db = Database::open(join_path(ctx.state_dir, kHistoryFile),
                           SQLITE_OPEN_READONLY);
  if (!db) return std::unexpected(db.error());
  sqlite3_busy_timeout(db->get(), kBusyWaitMs);

  auto count_st = db->prepare(kCountSql);
  if (!count_st) return std::unexpected(count_st.error());
  if (auto row = count_st->step_row(); !row) return std::unexpected(row.error());
  auto snapshots = count_st->int64_at(0);
  if (!snapshots) return std::unexpected(snapshots.error());

  Json entries = Json::array();
  if (*snapshots >= 2) {
    auto st = db->prepare(kCompareSql);
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto entry = read_entry(*st);
      if (!entry) return entry;
      entries.push_back(std::move(*entry));
    }
  }
  return Json{{"entries", std::move(entries)},
              {"notice", kGrowthNotice},
              {"snapshots", *snapshots}};
}

}  // namespace korvane
