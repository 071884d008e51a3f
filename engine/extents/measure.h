// The union of physical data extents under a selection, with shared
// (cloned) extents counted once.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace korvane {

// Measures at most `max_files` files under `path`, never entering
// `state_dir`. Incomplete whenever something could not be mapped.
Result<Json> measure(const std::string& path, std::uint64_t max_files,
                     const std::string& state_dir);

}  // namespace korvane
