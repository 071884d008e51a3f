#include "engine/agent/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace korvane {
namespace {

// posix_spawn's attributes and file actions, released on every path out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Children start with no blocked signals and SIGPIPE back at its default,
// which this program ignores.
void reset_signals(SpawnSetup& setup, short extra_flags) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(setup.attr(), &none);
  ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  ::posix_spawnattr_setflags(
      setup.attr(), static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                       POSIX_SPAWN_SETSIGDEF | extra_flags));
}

void close_inherited(SpawnSetup& setup) {
#ifdef __GLIBC__
  ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
#else
  (void)setup;  // every descriptor of ours is close-on-exec already
#endif
}

Result<pid_t> spawn(const std::vector<std::string>& argv, SpawnSetup& setup) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, args[0], setup.actions(), setup.attr(),
                                args.data(), environ);
  if (err != 0)
    return std::unexpected(system_error("Cannot start " + argv[0], err));
  return pid;
}

// waitpid that survives interruptions; 0 while a WNOHANG child still runs.
pid_t wait_for(pid_t pid, int* status, int flags) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

Result<int> run_to_end(const std::vector<std::string>& argv) {
  SpawnSetup setup;
  reset_signals(setup, 0);
  close_inherited(setup);
  auto pid = spawn(argv, setup);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  if (wait_for(*pid, &status, 0) < 0)
    return std::unexpected(system_error("Cannot wait for " + argv[0], errno));
  return status;
}

Result<std::optional<int>> start_detached(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds grace) {
  SpawnSetup setup;
  reset_signals(setup, POSIX_SPAWN_SETSID);
  for (int fd = 0; fd < 3; ++fd)
    ::posix_spawn_file_actions_addopen(setup.actions(), fd, "/dev/null",
                                       fd == 0 ? O_RDONLY : O_WRONLY, 0);
  close_inherited(setup);
  auto pid = spawn(argv, setup);
  if (!pid) return std::unexpected(pid.error());

  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    const pid_t r = wait_for(*pid, &status, WNOHANG);
    if (r < 0)
      return std::unexpected(system_error("Cannot wait for " + argv[0], errno));
    if (r == *pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace korvane
