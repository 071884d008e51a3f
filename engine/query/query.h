// Queries on the completed catalog: listings, growth between snapshots,
// same-size duplicate candidates and the review-only dossier.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "engine/cli/context.h"

namespace korvane {

// A page of rows for mode "dirs", "files", "candidates", "browse" or
// "search"; `query` is always bound as a parameter, never spliced into SQL.
Result<Json> list(const EngineContext& ctx, const std::string& mode,
                  const std::string& query, std::uint32_t limit,
                  std::uint32_t offset);

// Directory growth between the two latest retained history snapshots.
Result<Json> growth(const EngineContext& ctx);

// Same-size groups of counted files; never content-verified.
Result<Json> duplicates(const EngineContext& ctx);

// The review-only reclaim dossier for one catalogued path.
Result<Json> plan(const EngineContext& ctx, const std::string& path);

}  // namespace korvane
