#include "engine/extents/measure.h"

#include <cstring>

#include "engine/cli/state.h"
#include "engine/extents/extents_platform.h"
#include "engine/extents/measurement.h"
#include "engine/extents/messages.h"

namespace korvane {

namespace extents {

std::string os_error_text(int err) {
  return errno_text(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace extents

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
