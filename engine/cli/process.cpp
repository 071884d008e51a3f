/*
 * Holds the low-level process helpers: finding the running executable, turning a wait status into
 * text, preparing posix_spawn attributes and file actions in SpawnSetup, and waiting with retries.
 * A SpawnSetup owns its actions and attributes for its whole lifetime. Callers may add file
 * actions between construction and spawn, and spawn then appends a close-from action.
 */
#include "engine/cli/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// environ passes the engine's own environment to every spawned child unchanged.
extern char** environ;

namespace korvane {

Result<std::string> own_executable() {
  std::string path(256, '\0');
  for (;;) {
    // readlink does not add a terminating NUL, so the returned length sets the string's size. The
    // buffer starts at 256 bytes and doubles until the result fits.
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0)
      return std::unexpected(
          system_error("Cannot find the engine's own executable", errno));
    // A result that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status))
    return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig);
    // sigabbrev_np gives the name without the SIG prefix, so signal 9 becomes "signal: 9
    // (SIGKILL)". A signal with no name shows only the number.
    if (const char* name = ::sigabbrev_np(sig))
      text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  // A status that shows neither an exit nor a signal is printed as the raw number.
  return "wait status: " + std::to_string(wait_status);
}

SpawnSetup::SpawnSetup(short extra_flags) {
  ::posix_spawn_file_actions_init(&actions_);
  ::posix_spawnattr_init(&attr_);
  // SIGPIPE is reset to its default in the child because main ignores it and an ignored
  // disposition survives exec. The mask is cleared so the child starts with no blocked signals.
  sigset_t defaults, none;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr_, &defaults);
  ::posix_spawnattr_setsigmask(&attr_, &none);
  ::posix_spawnattr_setflags(
      &attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF |
                                 POSIX_SPAWN_SETSIGMASK | extra_flags));
}

SpawnSetup::~SpawnSetup() {
  ::posix_spawn_file_actions_destroy(&actions_);
  ::posix_spawnattr_destroy(&attr_);
}

Result<pid_t> SpawnSetup::spawn(const std::vector<std::string>& argv) {
  // Checked before any action is added, so an empty argv never reaches posix_spawn.
  if (argv.empty()) return std::unexpected(system_error(EINVAL));
  // Last, so the caller's redirections have already taken their places.
  ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = ::posix_spawn(&pid, args[0], &actions_, &attr_, args.data(),
                               environ);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return std::unexpected(system_error(rc));
  return pid;
}

pid_t wait_child(pid_t pid, int* status, int flags) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, flags);
    // Retries only when a signal interrupts the wait. Any other error, or any result including 0
    // from WNOHANG, returns at once.
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace korvane
