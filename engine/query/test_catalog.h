// Test fixtures: a temporary StateDirectory holding small catalogs and
// history databases written with the scanner's exact schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "engine/cli/context.h"
#include "engine/cli/sqlite.h"

namespace korvane::testing {

// One catalog row; the defaults describe a small counted file.
struct Row {
  std::string path;
  std::string parent;
  std::string name;
  std::string kind = "file";
  std::int64_t logical = 0;
  std::int64_t allocated = 0;
  std::int64_t files = 1;
  std::int64_t mtime = 0;
  std::int64_t dev = 0;
  std::int64_t inode = 0;
  std::int64_t nlink = 1;
  std::string category = "Projects & other";
  std::string risk = "keep";
};

// Fills parent and name from the path when they are empty.
Row row(std::string path, std::string kind, std::int64_t allocated,
        std::int64_t logical = 0);

// Writes `dir`/index.sqlite as a finished scan would: the entries and meta
// tables, one scan record whose root is `root`, and the three indexes.
void write_catalog(const std::string& dir, const std::vector<Row>& rows,
                   const std::string& root = "/");

// Opens `dir`/index.sqlite read-write, for tests that damage a row.
Database open_catalog_rw(const std::string& dir);

// One history sample: (at, path, allocated).
struct Sample {
  std::int64_t at;
  std::string path;
  std::int64_t allocated;
};

// Writes `dir`/history.sqlite with the scanner's schema and these samples.
void write_history(const std::string& dir, const std::vector<Sample>& samples);

// A context whose StateDirectory is `dir`.
EngineContext context(const std::string& dir);

}  // namespace korvane::testing
