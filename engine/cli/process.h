// What every engine subsystem that starts processes needs to know about them.
#pragma once

#include <string>

#include "common/error.h"

namespace korvane {

// The running engine's path, from /proc/self/exe.
Result<std::string> own_executable();

// The usual text of a wait status: "exit status: 3", or "signal: 9 (SIGKILL)"
// with " (core dumped)" when a core was written.
std::string exit_status_text(int wait_status);

}  // namespace korvane
