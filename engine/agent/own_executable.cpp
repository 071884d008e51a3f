#include "engine/agent/own_executable.h"

#include <unistd.h>

#include <cerrno>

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

}  // namespace korvane
