/*
 * Builds catalog and history databases for query tests with the same statements the scanner runs.
 * Failures are reported as test failures. Apart from an unopenable database they do not stop the
 * writer, so the test's own expectations show the damage.
 */
#include "engine/query/test_catalog.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace korvane::testing {

// Always derives parent and name from the last slash: /a/b gives parent /a and name b, and /a
// gives parent / because the slash is at index 0. files is 1 only for kind file.
Row row(std::string path, std::string kind, std::int64_t allocated,
        std::int64_t logical) {
  Row r;
  const auto slash = path.rfind('/');
  r.parent = slash == 0 ? "/" : path.substr(0, slash);
  r.name = path.substr(slash + 1);
  r.path = std::move(path);
  r.kind = std::move(kind);
  r.allocated = allocated;
  r.logical = logical;
  r.files = r.kind == "file" ? 1 : 0;
  return r;
}

namespace {

// Aborts on open failure since callers need a Database value and there is none to return.
Database open_rw(const std::string& file) {
  auto db = Database::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) {
    ADD_FAILURE() << db.error().text();
    std::abort();
  }
  return std::move(*db);
}

// Records the error and carries on.
void must(const Status& s) {
  if (!s) ADD_FAILURE() << s.error().text();
}

}  // namespace

void write_catalog(const std::string& dir, const std::vector<Row>& rows,
                   const std::string& root) {
  Database db = open_rw(dir + "/index.sqlite");
  // Dropping both tables first means a second call replaces the catalog; all rows then go into the
  // one transaction begun at the end of this batch.
  must(db.exec(
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA "
      "temp_store=MEMORY; PRAGMA cache_size=-32768; DROP TABLE IF EXISTS "
      "entries; DROP TABLE IF EXISTS meta; CREATE TABLE entries(path TEXT "
      "PRIMARY KEY,parent TEXT,name TEXT,kind TEXT,logical INTEGER,allocated "
      "INTEGER,files INTEGER,mtime INTEGER,dev INTEGER,inode INTEGER,nlink "
      "INTEGER,category TEXT,risk TEXT); CREATE TABLE meta(value TEXT); "
      "BEGIN;"));
  auto insert = db.prepare(
      "INSERT INTO entries VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)");
  if (!insert) {
    ADD_FAILURE() << insert.error().text();
    return;
  }
  for (const Row& r : rows) {
    // Resets the prepared insert so it can be rebound for the next row.
    must(insert->reset());
    insert->bind(1, std::string_view(r.path))
        .bind(2, std::string_view(r.parent))
        .bind(3, std::string_view(r.name))
        .bind(4, std::string_view(r.kind))
        .bind(5, r.logical)
        .bind(6, r.allocated)
        .bind(7, r.files)
        .bind(8, r.mtime)
        .bind(9, r.dev)
        .bind(10, r.inode)
        .bind(11, r.nlink)
        .bind(12, std::string_view(r.category))
        .bind(13, std::string_view(r.risk));
    auto done = insert->step();
    if (!done) ADD_FAILURE() << r.path << ": " << done.error().text();
  }
  auto meta = db.prepare("INSERT INTO meta VALUES(?1)");
  if (!meta) {
    ADD_FAILURE() << meta.error().text();
    return;
  }
  // The record carries only root and privileged false, serialised compactly.
  const OrderedJson record = {{"root", root}, {"privileged", false}};
  meta->bind(1, std::string_view(dump_compact(record)));
  if (auto done = meta->step(); !done) ADD_FAILURE() << done.error().text();
  // Indexes are built after the commit and then analysed, as in a finished scan.
  must(db.exec(
      "COMMIT; CREATE INDEX entries_parent ON entries(parent); CREATE INDEX "
      "entries_size ON entries(kind,allocated DESC); CREATE INDEX entries_cat "
      "ON entries(kind,category); ANALYZE;"));
}

Database open_catalog_rw(const std::string& dir) {
  return open_rw(dir + "/index.sqlite");
}

void write_history(const std::string& dir, const std::vector<Sample>& samples) {
  Database db = open_rw(dir + "/history.sqlite");
  // Tables are created only if absent, so repeated calls add to an existing history; the capacity
  // table stays empty.
  must(db.exec(
      "CREATE TABLE IF NOT EXISTS samples(at INTEGER,path TEXT,allocated "
      "INTEGER,PRIMARY KEY(at,path)); CREATE TABLE IF NOT EXISTS "
      "capacity(at INTEGER PRIMARY KEY,free INTEGER); BEGIN;"));
  // A repeated (at, path) pair replaces the earlier sample.
  auto insert = db.prepare("INSERT OR REPLACE INTO samples VALUES(?1,?2,?3)");
  if (!insert) {
    ADD_FAILURE() << insert.error().text();
    return;
  }
  for (const Sample& s : samples) {
    must(insert->reset());
    insert->bind(1, s.at).bind(2, std::string_view(s.path)).bind(3, s.allocated);
    if (auto done = insert->step(); !done) ADD_FAILURE() << done.error().text();
  }
  must(db.exec("COMMIT;"));
}

// The root is always /.
EngineContext context(const std::string& dir) { return {dir, "/"}; }

}  // namespace korvane::testing
