// The dashboard API: maps a GET request target to one of the engine's
// read-only queries.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "engine/cli/context.h"
#include "engine/serve/child.h"

namespace korvane {

inline constexpr const char* kMeasureFailed =
    "Measurement could not complete; narrow the selection or resolve native "
    "access. No total inferred.";

// The outside world "/api/measure" touches; tests replace the child.
struct RouterDeps {
  std::function<Result<std::string>()> executable = own_executable;
  std::function<Result<Captured>(const std::vector<std::string>&)> run_child =
      run_captured;
};

// Runs `tessary --data STATE_DIR --json measure PATH` as a child of the
// engine's own executable and returns its parsed output.
Result<Json> measure_in_child(const std::string& state_dir,
                              const std::string& path, const RouterDeps& deps);

// Answers the raw request target (path plus optional "?query", undecoded).
// The query string is parsed first, so a malformed one fails every path.
Result<Json> route(const EngineContext& ctx, std::string_view target,
                   const RouterDeps& deps = {});

}  // namespace korvane
