// Child processes of the dashboard: the engine's own executable started with
// an explicit argument vector (never a shell), inheriting no descriptor but
// standard input, output and error, with SIGPIPE back at its default.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "engine/cli/process.h"

namespace korvane {

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;

  bool success() const;
  // "exit status: 3", or "signal: 9 (SIGKILL)" (plus " (core dumped)").
  std::string describe() const;
};

struct Captured {
  ExitStatus status;
  std::string out;  // standard output; standard error is read and dropped
};

// Runs argv[0] with `argv`, standard input empty, and waits for it. A start
// failure is the system's error.
Result<Captured> run_captured(const std::vector<std::string>& argv);

// Runs argv[0] with `argv` on this process's standard input, output and
// error, and waits for it.
Result<ExitStatus> run_inherited(const std::vector<std::string>& argv);

}  // namespace korvane
