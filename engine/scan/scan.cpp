#include "engine/scan/scan.h"

namespace korvane {

Result<Json> scan(const EngineContext&) {
  return fail("scan is not available in this build");
}

}  // namespace korvane
