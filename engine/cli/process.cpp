#include "engine/cli/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane {

Result<std::string> own_executable() {
  std::string path(256, '\0');
  for (;;) {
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
    if (const char* name = ::sigabbrev_np(sig))
      text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(wait_status);
}

}  // namespace korvane
