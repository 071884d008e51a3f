#include "engine/agent/agent.h"

namespace korvane {

Result<Json> agent(const EngineContext&, const std::string&) {
  return fail("agent is not available in this build");
}

Result<Json> invite(const EngineContext&) {
  return fail("invite is not available in this build");
}

Status open_app(const EngineContext&) {
  return fail("open is not available in this build");
}

}  // namespace korvane
