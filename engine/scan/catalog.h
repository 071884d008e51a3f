// The catalog being built ("building.sqlite"): schema, row inserts with a
// commit every 20000 non-directory rows, the scan record, and the finishing
// script that adds the indexes readers rely on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/cli/sqlite.h"
#include "engine/scan/entry.h"

namespace korvane {

// Non-directory rows per transaction.
inline constexpr std::uint64_t kRowsPerCommit = 20000;

class Catalog : public EntrySink {
 public:
  // Removes a leftover catalog at `path` (an interrupted scan may have left
  // it malformed; nobody reads it), creates a fresh one, hands it to the
  // sudo user and runs the schema script, which leaves a transaction open.
  static Result<Catalog> create(const std::string& path);

  Status add(const EntryRow& row) override;
  // Stores the one scan record (compact JSON).
  Status store_record(std::string_view record);
  // Commits, builds the indexes, analyses and closes the connection.
  Status finish();

  std::uint64_t stored_rows() const { return non_directory_rows_; }

 private:
  Catalog(Database db, Statement insert)
      : db_(std::move(db)), insert_(std::move(insert)) {}

  std::optional<Database> db_;
  std::optional<Statement> insert_;
  std::uint64_t non_directory_rows_ = 0;
};

}  // namespace korvane
