/*
 * Adds one scan's samples to the history database once the catalog has been published.
 * record_history opens the published catalog and history.sqlite, creates both tables if missing
 * and runs fill inside one deferred transaction. fill copies the largest directories from the
 * catalog's entries, stores the root volume's free bytes, then deletes rows older than the
 * retention window. On a failure an open transaction is rolled back, so the samples of a failed
 * update are not committed.
 */
#include "engine/scan/history.h"

#include <limits>

#include "engine/cli/sqlite.h"
#include "engine/cli/state.h"
#include "engine/query/status.h"

namespace korvane {
namespace {

constexpr const char* kHistorySchema =
    "CREATE TABLE IF NOT EXISTS samples(at INTEGER,path TEXT,allocated "
    "INTEGER,PRIMARY KEY(at,path)); CREATE TABLE IF NOT EXISTS "
    "capacity(at INTEGER PRIMARY KEY,free INTEGER);";
// The literals equal kSampleThreshold and kMaxSamples; the query does not read those constants, so
// both places must change together.
constexpr const char* kLargestDirectories =
    "SELECT path,allocated FROM entries WHERE kind='directory' AND "
    "allocated>=104857600 ORDER BY allocated DESC LIMIT 5000";
constexpr const char* kInsertSample =
    "INSERT OR REPLACE INTO samples VALUES(?1,?2,?3)";
constexpr const char* kInsertCapacity =
    "INSERT OR REPLACE INTO capacity VALUES(?1,?2)";
constexpr const char* kPruneSamples = "DELETE FROM samples WHERE at<?1";
constexpr const char* kPruneCapacity = "DELETE FROM capacity WHERE at<?1";

// Rows whose at is below the result are pruned. With now at 1,000,000,000 the cut-off is
// 992,224,000; when now minus kHistoryRetention would fall below the int64 minimum, the minimum
// itself is returned and nothing is pruned.
std::int64_t cutoff(std::int64_t now) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  return now < lowest + kHistoryRetention ? lowest : now - kHistoryRetention;
}

Status run(Database& db, const char* sql, std::int64_t value) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->bind(1, value);
  auto done = st->step();
  if (!done) return std::unexpected(done.error());
  return {};
}

// Steps 4 to 6 of an update, inside the open transaction.
Status fill(Database& catalog, Database& history, const HistoryInput& in,
            const std::function<std::int64_t()>& clock) {
  auto largest = catalog.prepare(kLargestDirectories);
  if (!largest) return std::unexpected(largest.error());
  auto insert = history.prepare(kInsertSample);
  if (!insert) return std::unexpected(insert.error());
  for (;;) {
    auto row = largest->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto path = largest->text_at(0);
    if (!path) return std::unexpected(path.error());
    auto allocated = largest->int64_at(1);
    if (!allocated) return std::unexpected(allocated.error());
    // Every sample of one update shares the scan's completed time; with PRIMARY KEY(at,path) and
    // INSERT OR REPLACE, recording the same scan again overwrites its rows.
    insert->bind(1, in.completed).bind(2, *path).bind(3, *allocated);
    auto done = insert->step();
    if (!done) return std::unexpected(done.error());
    // The reset lets the prepared insert be bound and stepped again for the next directory.
    if (auto reset = insert->reset(); !reset) return reset;
  }
  auto cap = capacity(in.root);
  if (!cap) return std::unexpected(cap.error());
  const auto free = cap->find("free_bytes");
  if (free == cap->end() || !free->is_number_integer())
    return fail("Capacity reply has no free_bytes");
  auto cap_insert = history.prepare(kInsertCapacity);
  if (!cap_insert) return std::unexpected(cap_insert.error());
  // SQLite integers are signed 64-bit, so the unsigned free_bytes is cast to int64 before binding.
  cap_insert->bind(1, in.completed)
      .bind(2, static_cast<std::int64_t>(free->get<std::uint64_t>()));
  if (auto done = cap_insert->step(); !done)
    return std::unexpected(done.error());
  // Each prune reads the clock itself, so the cut-off comes from `clock`, not from the scan's
  // completed time.
  if (auto pruned = run(history, kPruneSamples, cutoff(clock())); !pruned)
    return pruned;
  return run(history, kPruneCapacity, cutoff(clock()));
}

}  // namespace

Status record_history(const HistoryInput& in,
                      const std::function<std::int64_t()>& clock) {
  auto catalog = open_catalog(in.state_dir);
  if (!catalog) return std::unexpected(catalog.error());
  const std::string path = join_path(in.state_dir, kHistoryFile);
  auto history = Database::open(path, SQLITE_OPEN_READWRITE |
                                          SQLITE_OPEN_CREATE |
                                          SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!history) return std::unexpected(history.error());
  if (auto made = history->exec(kHistorySchema); !made) return made;
  if (auto begun = history->exec("BEGIN DEFERRED"); !begun) return begun;
  if (auto filled = fill(*catalog, *history, in, clock); !filled) {
    // Autocommit being on means the failure already ended the transaction; ROLLBACK runs only
    // while one is still open, and its own result is ignored so the original error is returned.
    if (!sqlite3_get_autocommit(history->get()))
      (void)history->exec("ROLLBACK");
    return filled;
  }
  if (auto committed = history->exec("COMMIT"); !committed) {
    if (!sqlite3_get_autocommit(history->get()))
      (void)history->exec("ROLLBACK");
    return committed;
  }
  return sudo_owner(path);
}

}  // namespace korvane
