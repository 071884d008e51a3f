// The client side of the desktop broker's socket: one request out, one reply
// back, per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/error.h"
#include "common/fd.h"
#include "common/json.h"

namespace korvane {

// Limits of one exchange. The defaults are the real ones; tests shorten the
// timeouts so a silent broker costs them milliseconds.
struct BrokerLimits {
  std::chrono::milliseconds read_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(5)};
  std::size_t max_request = 65536;  // compact JSON, before the line feed
  std::size_t max_reply = 131072;
};

inline constexpr const char* kSocketPathTooLong =
    "Private state path is too long for the local agent socket";

// Connects a close-on-exec Unix stream socket to `path`. A path that does not
// fit the socket address is kSocketPathTooLong; a failed connection is the
// system error.
Result<UniqueFd> connect_broker(const std::string& path);

// Sends `request` as compact JSON plus a line feed on the connected socket,
// shuts down the writing side and returns the parsed reply read to the end
// of the stream. Broken pipes are errors, never signals.
Result<Json> exchange(int fd, const Json& request,
                      const BrokerLimits& limits = {});

}  // namespace korvane
