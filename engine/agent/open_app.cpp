/*
 * Finds and starts the desktop app from the engine's own executable path. On macOS the enclosing
 * .app bundle is passed to /usr/bin/open, which is waited for. Elsewhere a Korvane executable in
 * the same folder is started detached and watched for kStartGrace. In both cases, opened turns a
 * non-zero wait status into an error.
 */
#include "engine/agent/open_app.h"

#include <cstdlib>

#include "engine/agent/agent.h"
#include "engine/agent/child.h"
#include "engine/cli/process.h"
#include "engine/cli/state.h"

namespace korvane {
namespace {

std::string_view parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string_view last_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_bundle_name(std::string_view name) {
  // A dot at index 0 is rejected, so ".app" is not a bundle. The suffix must equal "app" exactly,
  // so "Korvane.App" and "Korvane.app.old" are not bundles either.
  if (name == "." || name == ".." || name == "/") return false;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 &&
         name.substr(dot + 1) == "app";
}

Status opened(int wait_status) {
  if (wait_status == 0) return {};
  return fail("Korvane could not be opened (" + exit_status_text(wait_status) +
              ")");
}

}  // namespace

std::string app_bundle_for(std::string_view engine, const char* home) {
  // Walks from the full path up through its parents, checking the path itself first, so the
  // innermost bundle wins: .../Outer.app/Contents/Inner.app/... gives Inner.app. For a relative
  // path the walk ends when parent_of returns an empty view.
  for (std::string_view p = engine; !p.empty() && p != "/"; p = parent_of(p)) {
    if (is_bundle_name(last_name(p))) {
      while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
      return std::string(p);
    }
  }
  constexpr const char* kFallback = "Applications/Korvane.app";
  // The tests expect an empty home to give the relative fallback as well, and a home with a
  // trailing slash to give "/Users/a/Applications/Korvane.app".
  return home ? join_path(home, kFallback) : kFallback;
}

std::string desktop_beside(std::string_view engine) {
  return join_path(parent_of(engine), "Korvane");
}

Status open_bundle(std::string_view engine, const char* home) {
  auto status = run_to_end({"/usr/bin/open", app_bundle_for(engine, home)});
  if (!status) return std::unexpected(status.error());
  return opened(*status);
}

Status open_beside(std::string_view engine, std::chrono::milliseconds grace) {
  auto status = start_detached({desktop_beside(engine)}, grace);
  if (!status) return std::unexpected(status.error());
  // nullopt means the app was still running when the grace period ended, which counts as success.
  // An app that ended early is judged by its wait status, so exit 0 within the grace period is
  // also success.
  return *status ? opened(**status) : Status{};
}

Status open_app(const EngineContext&) {
  auto engine = own_executable();
  if (!engine) return std::unexpected(engine.error());
#ifdef __APPLE__
  return open_bundle(*engine, std::getenv("HOME"));
#else
  return open_beside(*engine, kStartGrace);
#endif
}

}  // namespace korvane
