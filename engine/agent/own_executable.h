// The path of the running engine executable.
#pragma once

#include <string>

#include "common/error.h"

namespace korvane {

// From /proc/self/exe; the system error when it cannot be read.
Result<std::string> own_executable();

}  // namespace korvane
