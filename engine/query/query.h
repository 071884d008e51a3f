// Queries on the completed catalog: listings, growth between snapshots,
// same-size duplicate candidates and the review-only dossier. Each call opens
// its own read-only connection and takes no lock.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "engine/cli/context.h"

namespace korvane {

// A page of rows for mode "dirs", "files", "candidates", "browse" or
// "search"; `query` is always bound as a parameter, never spliced into SQL.
// The limit is clamped to 1..200; rows come largest allocation first, ties
// by path. Byte counts are raw ("allocated"): callers relabel them.
Result<Json> list(const EngineContext& ctx, const std::string& mode,
                  const std::string& query, std::uint32_t limit,
                  std::uint32_t offset);

// Directory growth between the oldest and the newest retained history
// snapshot; empty entries while fewer than two exist.
Result<Json> growth(const EngineContext& ctx);

// Same-size groups of counted, unprotected files; never content-verified.
Result<Json> duplicates(const EngineContext& ctx);

// The review-only reclaim dossier for one catalogued path, revalidated
// against the live file system without following links, reading contents,
// writing or running anything.
Result<Json> plan(const EngineContext& ctx, const std::string& path);

}  // namespace korvane
