// Korvane: the desktop app's executable. Its only non-interactive entry so
// far is the privileged helper that the broker starts as the administrator;
// the window that hosts the dashboard and the broker is not built yet.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/broker/elevated.h"

namespace {

// The argument after the first `flag`; none when the flag is absent or last.
std::optional<std::string_view> arg(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i)
    if (flag == argv[i]) return i + 1 < argc ? std::optional<std::string_view>(argv[i + 1]) : std::nullopt;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto payload = arg(argc, argv, "--privileged-op"))
    return korvane::runPrivilegedHelper(*payload);
  std::fputs("Korvane: the desktop window is not available in this build; "
             "only --privileged-op PAYLOAD is.\n",
             stderr);
  return 1;
}
