// The loopback dashboard: HTTP frame, API and scheduled rescans.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "common/json.h"
#include "engine/cli/context.h"

namespace korvane {

struct ServeOptions {
  std::uint16_t port = 43127;
  std::uint64_t interval = 21600;  // seconds between scheduled scans
  bool elevated_scan = false;      // scan children through "sudo -n"
};

// Runs until the process is stopped; returns only on a start-up failure.
// The caller has already refused root and run init.
Status serve(const EngineContext& ctx, const ServeOptions& options);

}  // namespace korvane
