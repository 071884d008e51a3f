// What the engine knows right now, without scanning: the status reply, live
// capacity, the StateDirectory's own footprint, scan progress, and the
// relabelling every reply goes through.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json.h"
#include "engine/cli/context.h"

namespace korvane {

// The status reply: the first-launch form when no catalog exists, else the
// ready form built from the catalog's scan record.
Result<Json> summary(const EngineContext& ctx);

// Live total, free and used bytes of the volume holding `path`.
Result<Json> capacity(const std::string& path);

// The regular files directly inside the StateDirectory and their sums.
Json index_storage(const std::string& state_dir);

// The stored progress record, "interrupted" when its scanner has died, or
// {"state": "not_started"}.
Json progress(const std::string& state_dir);

// Replaces "allocated", "allocated_bytes" and "counted_allocated_bytes" at
// every depth with "referenced_file_blocks_bytes", "physical_data_bytes"
// (null) and "allocation_status" ("not_measured").
Json accounting(Json value);

}  // namespace korvane
