#include "engine/serve/serve.h"

#include <cstdio>
#include <memory>
#include <thread>

#include "engine/cli/state.h"
#include "engine/query/status.h"
#include "engine/serve/frame.h"
#include "engine/serve/router.h"
#include "engine/serve/scan_child.h"
#include "engine/serve/scheduler.h"

namespace korvane {

Status serve(const EngineContext& ctx, const ServeOptions& options) {
  auto listener = Listener::open(options.port);
  if (!listener) return std::unexpected(listener.error());

  // Threads are detached and end with the process, so what they share is
  // owned jointly.
  auto dash = std::make_shared<Dashboard>();
  dash->ctx = ctx;
  dash->port = listener->port();
  dash->router = [](const EngineContext& c, std::string_view target) {
    return route(c, target);
  };

  const bool elevated = options.elevated_scan;
  auto scheduler = std::make_shared<Scheduler>(
      options.interval, initial_due(summary(ctx), now(), options.interval),
      dash->scan_running, dash->rescan_requested,
      SchedulerDeps{
          .clock = [] { return now(); },
          .run_scan = [ctx, elevated] { return run_scan_child(ctx, elevated); },
          .record_failure =
              [state_dir = ctx.state_dir](const Error& error) {
                record_scan_failure(state_dir, error, now());
              },
      });
  try {
    std::thread([scheduler, dash] { scheduler->run(); }).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }

  std::fprintf(stderr,
               "Korvane: http://127.0.0.1:%u | refresh every %llus | local "
               "metadata only\n",
               static_cast<unsigned>(dash->port),
               static_cast<unsigned long long>(options.interval));
  std::fflush(stderr);
  return accept_loop(*listener, dash);
}

}  // namespace korvane
