// The agent-facing commands: agent, invite and open.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json.h"
#include "engine/cli/context.h"

namespace korvane {

// Forwards `request` with the KORVANE_GRANT token to the desktop broker and
// returns its reply.
Result<Json> agent(const EngineContext& ctx, const std::string& request);

// The invitation object: "access", "product", "schema_version", "text".
Result<Json> invite(const EngineContext& ctx);

// Starts the desktop app that ships beside the engine.
Status open_app(const EngineContext& ctx);

}  // namespace korvane
