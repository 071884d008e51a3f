// One row of the catalog's entries table, as the walk hands it to the
// catalog writer. Text fields are views: they need only outlive add().
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace korvane {

struct EntryRow {
  std::string_view path;
  std::string_view parent;
  std::string_view name;
  std::string_view kind;  // "file", "directory", "symlink" or "special"
  std::uint64_t logical = 0;
  std::uint64_t allocated = 0;
  std::uint64_t files = 0;
  std::int64_t mtime = 0;
  std::uint64_t dev = 0;
  std::uint64_t inode = 0;
  std::uint64_t nlink = 0;
  std::string_view category;
  std::string_view risk;
};

// Where the walk sends its rows, in walk order. The catalog implements it;
// tests collect rows in memory.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // Stores one row. An error is the storage's own message.
  virtual Status add(const EntryRow& row) = 0;
};

}  // namespace korvane
