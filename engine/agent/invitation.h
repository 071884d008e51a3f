// The invitation object that tells an agent how to call this engine.
#pragma once

#include <string_view>

#include "common/json.h"

namespace korvane {

// "access", "product", "schema_version" and "text", where the text carries
// the command line `engine` --data `state_dir` (both shell-quoted, invalid
// UTF-8 replaced).
Json invitation(std::string_view engine, std::string_view state_dir);

}  // namespace korvane
