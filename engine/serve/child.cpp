/*
 * Starts a child process with posix_spawn and waits for it, either with its output captured or
 * sharing this process's standard streams. run_captured makes two close-on-exec pipes, points the
 * child's standard input at /dev/null and its output and error at the pipe write ends, then closes
 * its own write ends. It reads both pipes until each reports end of file, and only then reaps the
 * child. ExitStatus keeps the raw wait status, and success() and describe() decode it.
 */
#include "engine/serve/child.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"

namespace korvane {
namespace {

ExitStatus wait_for(pid_t pid) {
  int raw = 0;
  wait_child(pid, &raw);
  return ExitStatus{raw};
}

// Reads both pipes to their end so neither side can fill and stall the child.
void drain(int out_fd, int err_fd, std::string& out) {
  // poll skips entries with a negative descriptor, so an ended stream is set to -1 below instead
  // of being removed from the array.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // At end of file poll reports the stream as ready, and the read that follows returns 0,
      // which retires that entry.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else if (i == 0) {
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace

bool ExitStatus::success() const {
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

std::string ExitStatus::describe() const { return exit_status_text(raw); }

Result<Captured> run_captured(const std::vector<std::string>& argv) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::unexpected(system_error(errno));
  // Each pipe is wrapped at once, so a failing second pipe2 still closes the first pair.
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return std::unexpected(system_error(errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  pid_t pid = 0;
  {
    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO,
                                       "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(setup.actions(), out_write.get(),
                                       STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(setup.actions(), err_write.get(),
                                       STDERR_FILENO);
    auto started = setup.spawn(argv);
    if (!started) return std::unexpected(started.error());
    pid = *started;
  }
  // While this process holds a write end, read never returns 0 on that pipe, and drain would wait
  // forever after the child exits.
  out_write.reset();
  err_write.reset();
  Captured result;
  drain(out_read.get(), err_read.get(), result.out);
  // The child is reaped after draining. Waiting first could stall a child blocked writing to a
  // full pipe.
  result.status = wait_for(pid);
  return result;
}

Result<ExitStatus> run_inherited(const std::vector<std::string>& argv) {
  SpawnSetup setup;
  auto pid = setup.spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

}  // namespace korvane
