// Turns the agent command's REQUEST argument and grant into the request the
// broker receives.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace korvane {

inline constexpr const char* kGrantVariable = "KORVANE_GRANT";
inline constexpr const char* kNoGrantMessage =
    "Set the private grant from the native app in KORVANE_GRANT";
inline constexpr const char* kNotObjectMessage =
    "The agent request must be a JSON object";

// Parses `text` first (so a malformed request is reported before the grant
// is looked at), then requires `grant` (the variable's value, null when
// unset) to be valid UTF-8 and sets it as "token", replacing any token the
// request carried. null counts as an empty object; any other non-object
// is refused.
Result<Json> agent_request(std::string_view text, const char* grant);

}  // namespace korvane
