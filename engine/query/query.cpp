/*
 * Each query entry point returns a failure naming its operation, opening no catalog and reading no
 * argument beyond list's mode.
 */
#include "engine/query/query.h"

namespace korvane {

Result<Json> list(const EngineContext&, const std::string& mode,
                  const std::string&, std::uint32_t, std::uint32_t) {
  // The mode appears only in the message text.
  return fail("Listing (" + mode + ") is not available in this build");
}

Result<Json> growth(const EngineContext&) {
  return fail("growth is not available in this build");
}

Result<Json> duplicates(const EngineContext&) {
  return fail("duplicates is not available in this build");
}

Result<Json> plan(const EngineContext&, const std::string&) {
  return fail("plan is not available in this build");
}

}  // namespace korvane
