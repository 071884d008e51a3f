// The scan lifecycle: lock, walk into "building.sqlite", publish it as
// "index.sqlite", record history. Runs under the stall watchdog.
#pragma once

#include <chrono>

#include "common/error.h"
#include "common/json.h"
#include "engine/cli/context.h"

namespace korvane {

struct ScanOptions {
  // --json: a stall is reported as a JSON object, and no live line is shown.
  bool json = false;
  // How long the watchdog waits for a sign of progress while walking, and
  // for index building, publication and history together.
  std::chrono::steady_clock::duration walk_allowance = std::chrono::seconds(120);
  std::chrono::steady_clock::duration finish_allowance =
      std::chrono::seconds(1800);
  // Walk on a second thread ahead of the inserts (see WalkSetup). Off only
  // in tests that compare the two.
  bool read_ahead = true;
};

// Runs one whole scan of ctx.root and returns its scan record.
Result<Json> scan(const EngineContext& ctx, const ScanOptions& options = {});

// The stall watchdog's end: writes the stall message (a JSON object when
// `json`) and a line feed to standard error, then _exit(124).
[[noreturn]] void scan_stalled(bool json);

}  // namespace korvane
