/*
 * Wraps SQLite connections and prepared statements so that failures come back as a Result or
 * Status rather than a return code. Database::open yields a connection, and prepare hands out a
 * Statement that keeps the connection's raw pointer for its error texts. A caller binds
 * parameters, steps rows, reads columns, and calls reset before reusing the statement. A bind
 * failure is held back and reported at the next step.
 */
#include "engine/cli/sqlite.h"

namespace korvane {

Result<Database> Database::open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Wrapped before the check, so a handle that SQLite returns alongside a failure is still closed
  // when db goes away.
  Database db(raw);
  if (rc != SQLITE_OK)
    return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Status Database::exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
  const std::string script(sql);
  if (sqlite3_exec(db_.get(), script.c_str(), nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    return fail(last_error());
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()),
                         &raw, nullptr) != SQLITE_OK)
    return fail(last_error());
  // The Statement borrows the raw connection pointer, so it must not outlive this Database.
  return Statement(db_.get(), raw);
}

std::string Database::last_error() const { return sqlite3_errmsg(db_.get()); }

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  // Only the first failure is kept; later binds still run but cannot overwrite it.
  if (bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view value, bool stable) {
  const int rc = sqlite3_bind_text64(
      stmt_.get(), index, value.data(), value.size(),
      stable ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
  if (bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_.get(), index);
  if (bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_ != SQLITE_OK) return fail(sqlite3_errstr(bind_error_));
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Status Statement::step_row() {
  auto row = step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(kNoRows);
  return {};
}

Status Statement::reset() {
  // Clearing here lets a statement whose bind failed be rebound; sqlite3_reset itself keeps the
  // existing bindings.
  bind_error_ = SQLITE_OK;
  if (sqlite3_reset(stmt_.get()) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return {};
}

int Statement::column_type(int col) const {
  return sqlite3_column_type(stmt_.get(), col);
}

std::int64_t Statement::column_int64(int col) const {
  return sqlite3_column_int64(stmt_.get(), col);
}

std::string_view Statement::column_text(int col) const {
  const auto* text =
      reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
  // A NULL column gives a null pointer, returned as an empty view; the view is only valid until
  // the next step or reset.
  if (!text) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), col))};
}

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    // NULL and any unrecognised code both print as "Null".
    default: return "Null";
  }
}

Error type_error(const Statement& st, int col, const char* wanted) {
  const char* name = sqlite3_column_name(st.get(), col);
  return Error{"Invalid column type " +
                   std::string(type_name(st.column_type(col))) +
                   " at index: " + std::to_string(col) + ", name: " +
                   (name ? name : "") + " (expected " + wanted + ")",
               {}};
}

}  // namespace

Result<std::int64_t> Statement::int64_at(int col) const {
  // Checks the storage type instead of letting SQLite convert, so NULL or the text 'x' fails
  // rather than reading as 0.
  if (column_type(col) != SQLITE_INTEGER)
    return std::unexpected(type_error(*this, col, "Integer"));
  return column_int64(col);
}

Result<std::string> Statement::text_at(int col) const {
  if (column_type(col) != SQLITE_TEXT)
    return std::unexpected(type_error(*this, col, "Text"));
  return std::string(column_text(col));
}

}  // namespace korvane
