// The scan lifecycle: lock, walk into "building.sqlite", publish it as
// "index.sqlite", record history. Runs under the stall watchdog.
#pragma once

#include "common/error.h"
#include "common/json.h"
#include "engine/cli/context.h"

namespace korvane {

// Runs one whole scan of ctx.root and returns its scan record.
Result<Json> scan(const EngineContext& ctx);

}  // namespace korvane
