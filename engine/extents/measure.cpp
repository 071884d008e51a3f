/*
 * Runs the measurement on the real platform, using steady_clock for the time budget and now() for
 * the as_of epoch seconds.
 */
#include "engine/extents/measure.h"

#include "engine/cli/state.h"
#include "engine/extents/extents_platform.h"
#include "engine/extents/measurement.h"

namespace korvane {

Result<Json> measure(const std::string& path, std::uint64_t max_files,
                     const std::string& state_dir) {
  const extents::Clocks clocks{
      [] { return std::chrono::steady_clock::now(); },
      [] { return now(); },
  };
  return extents::measure_selection(path, max_files, state_dir,
                                    extents::system_platform(), clocks);
}

}  // namespace korvane
