/*
 * Starts child processes through a SpawnSetup and then either waits for them to end or watches
 * them for a short time. Both entry points go through start, which prefixes the program name to
 * any spawn error. run_to_end blocks in wait_child. start_detached polls with WNOHANG until the
 * grace deadline passes.
 */
#include "engine/agent/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace korvane {
namespace {

Result<pid_t> start(const std::vector<std::string>& argv, SpawnSetup& setup) {
  auto pid = setup.spawn(argv);
  // Wraps the spawn error with the program name, which gives texts such as "Cannot start
  // /nonexistent/Korvane: No such file or directory", as the tests expect.
  if (!pid) return std::unexpected(wrap("Cannot start " + argv[0], pid.error()));
  return pid;
}

}  // namespace

Result<int> run_to_end(const std::vector<std::string>& argv) {
  SpawnSetup setup;
  auto pid = start(argv, setup);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  if (wait_child(*pid, &status) < 0)
    return std::unexpected(system_error("Cannot wait for " + argv[0], errno));
  return status;
}

Result<std::optional<int>> start_detached(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds grace) {
  SpawnSetup setup(POSIX_SPAWN_SETSID);
  // Descriptor 0 opens read-only on /dev/null, and descriptors 1 and 2 open write-only on it. The
  // close-from action that spawn adds later closes every descriptor above 2.
  for (int fd = 0; fd < 3; ++fd)
    ::posix_spawn_file_actions_addopen(setup.actions(), fd, "/dev/null",
                                       fd == 0 ? O_RDONLY : O_WRONLY, 0);
  auto pid = start(argv, setup);
  if (!pid) return std::unexpected(pid.error());

  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    const pid_t r = wait_child(*pid, &status, WNOHANG);
    if (r < 0)
      return std::unexpected(system_error("Cannot wait for " + argv[0], errno));
    if (r == *pid) return status;
    // The deadline is checked after the non-blocking wait, so a child that ended just before the
    // deadline is still reported. The 10 ms sleep means an early end can be noticed up to that
    // much late.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace korvane
