// One dashboard request mapped to its response, with no socket involved:
// the local-origin check, the rescan route, the method rule, the embedded
// files and the API with its status codes and headers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "engine/cli/context.h"

namespace korvane {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // any token, as received
  std::string target;  // raw, undecoded
  HeaderFields fields; // in received order
};

struct HttpResponse {
  unsigned status = 200;
  HeaderFields fields;  // in sending order
  std::string body;
};

using ApiRouter =
    std::function<Result<Json>(const EngineContext&, std::string_view target)>;

// What every handler shares with the accept loop and the scheduler; lives
// as long as the process serves.
struct Dashboard {
  EngineContext ctx;
  std::uint16_t port = 0;
  ApiRouter router;
  std::atomic<unsigned> in_flight{0};
  std::atomic<bool> scan_running{false};
  std::atomic<bool> rescan_requested{false};
};

inline constexpr unsigned kMaxInFlight = 8;

// The response of the request handler; `dash` is only read, apart from
// setting `rescan_requested` on an accepted rescan.
HttpResponse handle_request(Dashboard& dash, const HttpRequest& request);

// The plain-text refusal for a request beyond the concurrency limit; it
// carries none of the dashboard headers.
HttpResponse too_many_requests();

}  // namespace korvane
