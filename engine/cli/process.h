// What every engine subsystem that starts processes needs to know about them.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace korvane {

// The running engine's path, from /proc/self/exe.
Result<std::string> own_executable();

// The usual text of a wait status: "exit status: 3", or "signal: 9 (SIGKILL)"
// with " (core dumped)" when a core was written.
std::string exit_status_text(int wait_status);

// posix_spawn settings every engine child gets: SIGPIPE back at its default
// (the engine ignores it), no signal blocked, and no descriptor inherited
// above stderr. Callers add their standard-stream redirections first.
class SpawnSetup {
 public:
  // `extra_flags`: further POSIX_SPAWN_* flags, such as POSIX_SPAWN_SETSID.
  explicit SpawnSetup(short extra_flags = 0);
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }

  // Starts argv[0] with `argv`, never through a shell. A start failure is
  // the system's error.
  Result<pid_t> spawn(const std::vector<std::string>& argv);

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// waitpid that survives interruptions; returns what waitpid returns.
pid_t wait_child(pid_t pid, int* status, int flags = 0);

}  // namespace korvane
