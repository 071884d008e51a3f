/*
 * Runs one agent request: builds it with the grant from the environment, connects to the broker
 * socket in the state folder and returns the broker's parsed reply.
 */
#include "engine/agent/agent.h"

#include <cstdlib>

#include "engine/agent/agent_request.h"
#include "engine/agent/broker_client.h"
#include "engine/cli/state.h"

namespace korvane {

// A bad request or missing grant is reported before any connection is attempted.
Result<Json> agent(const EngineContext& ctx, const std::string& request) {
  auto prepared = agent_request(request, std::getenv(kGrantVariable));
  if (!prepared) return prepared;

  auto connection = connect_broker(join_path(ctx.state_dir, kAgentSocketFile));
  if (!connection)
    return std::unexpected(
        wrap("Open the standalone app and create an unexpired access grant",
             connection.error()));
  // The broker's refusals ("ok": false) are replies, not errors.
  return exchange(connection->get(), *prepared);
}

}  // namespace korvane
