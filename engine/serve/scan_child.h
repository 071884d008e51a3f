// Scan children of the dashboard: the engine's own `scan` command, run
// directly or through the system's non-interactive sudo.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "engine/cli/context.h"

namespace korvane {

// The child's argument vector for `exe`; elevated runs go through
// "/usr/bin/sudo" "-n" with an explicit --data, since sudo resets HOME.
std::vector<std::string> scan_command(const std::string& exe,
                                      const EngineContext& ctx, bool elevated);

// Runs one scan child on this process's standard streams and waits for it.
Status run_scan_child(const EngineContext& ctx, bool elevated);

// Records a failed scan in "progress.json" (a write failure is ignored) and
// reports it on standard error.
void record_scan_failure(const std::string& state_dir, const Error& error,
                         std::int64_t at);

}  // namespace korvane
