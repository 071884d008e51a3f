// The walk: turns the walker's items into catalog rows with directory
// totals rolled up through the open-directory stack, and counts what the
// scan record reports. Memory grows with depth, not with the file count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/scan/entry.h"

namespace korvane {

inline constexpr std::size_t kMaxErrorExamples = 40;

struct Totals {
  std::uint64_t logical = 0;
  std::uint64_t allocated = 0;
  std::uint64_t files = 0;

  void add(const Totals& o) {
    logical += o.logical;
    allocated += o.allocated;
    files += o.files;
  }
};

struct WalkCounts {
  std::uint64_t files = 0;        // regular files met, aliases included
  std::uint64_t directories = 0;  // root and mount points included
  std::uint64_t symlinks = 0;
  std::uint64_t hardlink_aliases = 0;
  std::uint64_t errors = 0;
  std::uint64_t rows = 0;         // non-directory rows stored
  std::uint64_t logical_bytes = 0;
  std::uint64_t allocated_bytes = 0;
};

struct CategoryTotals {
  std::string_view name;  // one of category()'s static names
  Totals totals;
};

struct WalkReport {
  WalkCounts counts;
  std::vector<std::string> error_examples;  // the first 40
  std::vector<CategoryTotals> categories;   // largest allocation first
  std::int64_t completed = 0;               // wall clock at the end
  double duration_seconds = 0;              // monotonic, from the start
};

// A snapshot for the progress file and the terminal line.
struct WalkProgress {
  const WalkCounts& counts;
  std::string_view path;   // the entry just stored
  double elapsed_seconds;
};

// What the walk needs from the scan around it. Tests pass their own clock.
struct WalkHooks {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> monotonic = [] { return Clock::now(); };
  std::function<std::int64_t()> wall;
  // Tells the watchdog the walk is alive; called at most once a second.
  std::function<void()> heartbeat = [] {};
  // Rewrites the progress file; called at most every 2 seconds. An error
  // aborts the walk.
  std::function<Status(const WalkProgress&)> write_progress;
  // Optional live display, called at most every quarter second.
  std::function<void(const WalkProgress&)> show;
};

struct WalkSetup {
  std::string root;       // canonical scan root
  std::string state_dir;  // canonical StateDirectory, never indexed
  WalkHooks::Clock::time_point start;  // monotonic start of the walk
  int max_open_dirs = 10;
  // Lists and reads metadata on a second thread while this one stores
  // rows. The rows, counts and error examples are the same either way.
  bool read_ahead = true;
};

// Walks setup.root into `sink`. Per-entry problems are counted; a failed
// non-directory insert or progress write aborts with that error.
Result<WalkReport> walk(const WalkSetup& setup, EntrySink& sink,
                        const WalkHooks& hooks);

}  // namespace korvane
