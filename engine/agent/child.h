// Starting child processes from an explicit argument vector (never a shell).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/cli/process.h"

namespace korvane {

// Runs argv[0] with the caller's standard streams and waits for it. Returns
// the wait status; a failure to start is the system error.
Result<int> run_to_end(const std::vector<std::string>& argv);

// Starts argv[0] detached: its own session, standard streams on /dev/null and
// no other descriptors inherited. Watches it for `grace`: returns its wait
// status if it ended by then, nothing if it is still running (it is then
// left to run on its own).
Result<std::optional<int>> start_detached(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds grace);

}  // namespace korvane
