/*
 * Starts the dashboard. It opens the listener, fills a shared Dashboard with the context, port and
 * router, starts a detached scheduler thread, and then runs the accept loop on the calling thread.
 * The scheduler shares the dashboard's scan_running and rescan_requested flags with the rest of
 * the server.
 */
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
  // The listener is opened first, so a port that cannot be opened fails before any scan starts.
  auto listener = Listener::open(options.port);
  if (!listener) return std::unexpected(listener.error());

  // Threads are detached and end with the process, so what they share is
  // owned jointly.
  auto dash = std::make_shared<Dashboard>();
  dash->ctx = ctx;
  // The URL printed below uses this port as the listener reports it.
  dash->port = listener->port();
  dash->router = [](const EngineContext& c, std::string_view target) {
    return route(c, target);
  };

  const bool elevated = options.elevated_scan;
  const std::uint64_t interval = options.interval;
  auto run_scheduler = [ctx, elevated, interval, dash] {
    Scheduler scheduler(
        interval, initial_due(summary(ctx), now(), interval),
        dash->scan_running, dash->rescan_requested,
        SchedulerDeps{
            .clock = [] { return now(); },
            .run_scan = [&] { return run_scan_child(ctx, elevated); },
            .record_failure =
                [&](const Error& error) {
                  record_scan_failure(ctx.state_dir, error, now());
                },
        });
    scheduler.run();
  };
  try {
    // std::thread reports a failure to start with std::system_error.
    std::thread(std::move(run_scheduler)).detach();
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
