// A thin RAII layer over the SQLite C library; errors come back as values.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane {

class Statement;

// Owns one connection; closed when the object goes.
class Database {
 public:
  // Opens `path` with `flags` (SQLITE_OPEN_*). The error is SQLite's text.
  static Result<Database> open(const std::string& path, int flags);

  // Runs a script of one or more statements.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // SQLite's text for the connection's most recent failure.
  std::string last_error() const;
  sqlite3* get() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

// Owns one prepared statement; finalized on every path out. Parameters are
// numbered from 1 (?1, ?2, ...), columns from 0.
class Statement {
 public:
  Statement& bind(int index, std::int64_t value);
  // Text parameters are copied by SQLite unless `stable` is true, in which
  // case the bytes must outlive the next step().
  Statement& bind(int index, std::string_view value, bool stable = false);
  Statement& bind_null(int index);
  // The first failed bind, if any, is reported by the next step().

  // true: a row is ready; false: done.
  Result<bool> step();
  // Steps once and requires a row: no row is "Query returned no rows".
  Status step_row();
  Status reset();

  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  std::int64_t column_int64(int col) const;
  std::string_view column_text(int col) const;
  // Typed reads that fail on NULL or on a value of another storage type.
  Result<std::int64_t> int64_at(int col) const;
  Result<std::string> text_at(int col) const;

  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  int bind_error_ = SQLITE_OK;
};

inline constexpr const char* kNoRows = "Query returned no rows";

}  // namespace korvane
