#include "engine/extents/measure.h"

namespace korvane {

Result<Json> measure(const std::string&, std::uint64_t, const std::string&) {
  return fail("measure is not available in this build");
}

}  // namespace korvane
