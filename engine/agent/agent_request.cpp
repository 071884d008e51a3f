/*
 * Builds the broker request from the agent's JSON text, attaching the grant as token after the
 * text has parsed and the grant has passed its check.
 */
#include "engine/agent/agent_request.h"

#include "common/text.h"

namespace korvane {

Result<Json> agent_request(std::string_view text, const char* grant) {
  auto request = parse_json(text);
  if (!request) return request;
  if (grant == nullptr || !is_valid_utf8(grant)) return fail(kNoGrantMessage);
  if (request->is_null()) *request = Json::object();
  if (!request->is_object()) return fail(kNotObjectMessage);
  (*request)["token"] = grant;
  return request;
}

}  // namespace korvane
