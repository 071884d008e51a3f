// The only code that touches file contents for an agent: eight actions, each
// reached from a grant root by descriptor-relative no-follow opens, none of
// which deletes anything or writes into an existing file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/json.h"
#include "desktop/broker/failure.h"
#include "desktop/broker/grants.h"

namespace korvane {

namespace action_limits {
inline constexpr std::int64_t kContentBytes = 32768;       // read, write_new, replace
inline constexpr std::int64_t kCopyBytes = 1073741824;     // one copy
inline constexpr std::size_t kListNames = 200;             // names returned
inline constexpr std::size_t kBufferBytes = 65536;         // digest and copy reads
inline constexpr std::chrono::seconds kBudget{30};
}  // namespace action_limits

// The request's `key` when it is a string, else "".
std::string requestString(const Json& request, std::string_view key);

// Checks expiry, the action, the edit right and every path's scope. Touches
// no file.
BrokerStatus preflightFileAction(const Json& request, const AgentGrant& grant);

// Runs the pre-flight again, performs the action and returns the success
// reply (with "ok" true).
BrokerResult<Json> performFileAction(const Json& request, const AgentGrant& grant);

// An open directory and the name of the target inside it ("." for a root).
struct ParentRef {
  UniqueFd dir;
  std::string name;
};

// Opens the grant root containing `path` (checking its identity) and walks
// down to the target's parent directory, never following a link.
BrokerResult<ParentRef> parentFD(std::string_view path, const AgentGrant& grant);

// Opens `name` in `dir` when it is a regular file with exactly one link.
BrokerResult<UniqueFd> regularFD(int dir, const std::string& name);

// SHA-256 of the whole file as lower-case hex; checks `deadline` before every
// read.
BrokerResult<std::string> digest(int fd, SystemTime deadline);

}  // namespace korvane
