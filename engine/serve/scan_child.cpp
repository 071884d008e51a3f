/*
 * Builds and runs the scan child, which is the engine's own executable with its "scan" command,
 * optionally behind non-interactive sudo. A failed scan is recorded in the progress file and on
 * standard error.
 */
#include "engine/serve/scan_child.h"

#include <cstdio>

#include "engine/cli/state.h"
#include "engine/serve/child.h"

namespace korvane {

std::vector<std::string> scan_command(const std::string& exe,
                                      const EngineContext& ctx,
                                      bool elevated) {
  std::vector<std::string> argv;
  // The engine arguments come after the sudo prefix, so sudo receives the executable path as the
  // command to run.
  if (elevated) argv = {"/usr/bin/sudo", "-n"};
  argv.insert(argv.end(),
              {exe, "--data", ctx.state_dir, "--root", ctx.root, "scan"});
  return argv;
}

Status run_scan_child(const EngineContext& ctx, bool elevated) {
  auto exe = own_executable();
  if (!exe) return std::unexpected(exe.error());
  auto status = run_inherited(scan_command(*exe, ctx, elevated));
  if (!status)
    return std::unexpected(
        wrap("Start isolated metadata scanner", status.error()));
  // A child that started but exited unsuccessfully yields a message that includes describe()'s
  // account of its status.
  if (!status->success())
    return fail("Metadata scanner failed (" + status->describe() +
                "); previous complete index retained. Inspect local scan "
                "log, filesystem availability and Full Disk Access. No "
                "sudoers changes are made.");
  return {};
}

void record_scan_failure(const std::string& state_dir, const Error& error,
                         std::int64_t at) {
  const std::string text = error.text();
  (void)atomic_json(join_path(state_dir, kProgressFile),
                    Json{{"at", static_cast<std::uint64_t>(at < 0 ? 0 : at)},
                         {"error", text},
                         {"state", "error"}});
  std::fprintf(stderr, "Scan failed: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace korvane
