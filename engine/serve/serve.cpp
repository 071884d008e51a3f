#include "engine/serve/serve.h"

namespace korvane {

Status serve(const EngineContext&, const ServeOptions&) {
  return fail("serve is not available in this build");
}

}  // namespace korvane
