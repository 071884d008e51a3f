// The engine's command line: the command table, dispatch, output and exit
// status. Everything except process start-up, so tests can call it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace korvane {

inline constexpr const char* kVersion = "0.2.2";

// Parses `args` (without the program name), runs the subcommand and writes
// its result to `out` or its error to `err`. Returns the exit status:
// 0 success, 1 error, 2 usage error (124 is reached only through _exit).
int run_cli(const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err);

}  // namespace korvane
