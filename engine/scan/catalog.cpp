#include "engine/scan/catalog.h"

#include <unistd.h>

#include <cerrno>

#include "engine/cli/state.h"

namespace korvane {
namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA "
    "temp_store=MEMORY; PRAGMA cache_size=-32768; DROP TABLE IF EXISTS "
    "entries; DROP TABLE IF EXISTS meta; CREATE TABLE entries(path TEXT "
    "PRIMARY KEY,parent TEXT,name TEXT,kind TEXT,logical INTEGER,allocated "
    "INTEGER,files INTEGER,mtime INTEGER,dev INTEGER,inode INTEGER,nlink "
    "INTEGER,category TEXT,risk TEXT); CREATE TABLE meta(value TEXT); BEGIN;";
constexpr const char* kInsert =
    "INSERT INTO entries VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)";
constexpr const char* kCommitBatch = "COMMIT; BEGIN;";
constexpr const char* kInsertMeta = "INSERT INTO meta VALUES(?1)";
// Connection settings for the index builds, which change nothing stored:
// the sorter spills to temporary files instead of holding every key in
// memory, and a small page cache sorts faster (measured on 1.1M rows:
// about 180 MiB peak with the schema's settings, about 12 MiB with these,
// and no slower). temp_store can change only outside a transaction.
constexpr const char* kFinishSettings =
    "PRAGMA temp_store=FILE; PRAGMA cache_size=-4096;";
constexpr const char* kFinish =
    "COMMIT; CREATE INDEX entries_parent ON entries(parent); CREATE INDEX "
    "entries_size ON entries(kind,allocated DESC); CREATE INDEX entries_cat "
    "ON entries(kind,category); ANALYZE;";

// Integer columns are SQLite integers; values beyond the signed range wrap.
std::int64_t as_int(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

Result<Catalog> Catalog::create(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(system_error(errno));
  auto db = Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                     SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(db.error());
  if (auto owned = sudo_owner(path); !owned) return std::unexpected(owned.error());
  if (auto made = db->exec(kSchema); !made) return std::unexpected(made.error());
  auto insert = db->prepare(kInsert);
  if (!insert) return std::unexpected(insert.error());
  return Catalog(std::move(*db), std::move(*insert));
}

Status Catalog::add(const EntryRow& row) {
  // The views outlive the step, so SQLite need not copy them.
  insert_->bind(1, row.path, true)
      .bind(2, row.parent, true)
      .bind(3, row.name, true)
      .bind(4, row.kind, true)
      .bind(5, as_int(row.logical))
      .bind(6, as_int(row.allocated))
      .bind(7, as_int(row.files))
      .bind(8, row.mtime)
      .bind(9, as_int(row.dev))
      .bind(10, as_int(row.inode))
      .bind(11, as_int(row.nlink))
      .bind(12, row.category, true)
      .bind(13, row.risk, true);
  auto stepped = insert_->step();
  auto reset = insert_->reset();
  if (!stepped) return std::unexpected(stepped.error());
  if (!reset) return reset;
  if (row.kind != "directory" && ++non_directory_rows_ % kRowsPerCommit == 0)
    return db_->exec(kCommitBatch);
  return {};
}

Status Catalog::store_record(std::string_view record) {
  auto st = db_->prepare(kInsertMeta);
  if (!st) return std::unexpected(st.error());
  st->bind(1, record);
  auto stepped = st->step();
  if (!stepped) return std::unexpected(stepped.error());
  return {};
}

Status Catalog::finish() {
  insert_.reset();
  constexpr std::string_view finish = kFinish;
  constexpr std::string_view commit = "COMMIT;";
  static_assert(finish.starts_with(commit));
  auto done = db_->exec(commit);
  if (done) done = db_->exec(kFinishSettings);
  if (done) done = db_->exec(finish.substr(commit.size()));
  db_.reset();
  return done;
}

}  // namespace korvane
