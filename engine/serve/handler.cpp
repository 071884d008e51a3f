#include "engine/serve/handler.h"

#include <sys/stat.h>

#include <optional>

#include "engine/cli/state.h"
#include "engine/query/status.h"
#include "engine/web/assets.h"

namespace korvane {
namespace {

constexpr const char* kJsonType = "application/json";
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// Only ASCII letters are folded, which is enough for field names.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns the first match only, so a later duplicate such as a second Host is never consulted.
const std::string* first_field(const HeaderFields& fields,
                               std::string_view name) {
  for (const auto& [key, value] : fields)
    if (equals_ignoring_case(key, name)) return &value;
  return nullptr;
}

bool local_origin(const HttpRequest& request, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  const std::string hosts[] = {"127.0.0.1" + suffix, "localhost" + suffix};
  const std::string* host = first_field(request.fields, "Host");
  const std::string host_value = host ? *host : std::string();
  // The comparison is exact: no trimming, no case folding, and a missing port or a missing Host
  // fails.
  if (host_value != hosts[0] && host_value != hosts[1]) return false;
  const std::string* origin = first_field(request.fields, "Origin");
  return !origin || *origin == "http://" + hosts[0] ||
         *origin == "http://" + hosts[1];
}

bool has_rescan_header(const HeaderFields& fields) {
  // Unlike first_field, this scans every field with the name, so one matching field among several
  // is enough. The value must be exactly "rescan".
  for (const auto& [key, value] : fields)
    if (equals_ignoring_case(key, "X-Tessary-Action") && value == "rescan")
      return true;
  return false;
}

// Every handler response: its content type, then the fixed four.
HttpResponse with_headers(unsigned status, std::string_view type,
                          std::string body) {
  HttpResponse response;
  response.status = status;
  // The header list and its order are fixed, and tests compare the whole list.
  response.fields = {{"Content-Type", std::string(type)},
                     {"Cache-Control", "no-store"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Referrer-Policy", "no-referrer"},
                     {"Content-Security-Policy", kPolicy}};
  response.body = std::move(body);
  return response;
}

HttpResponse json_response(unsigned status, const Json& value) {
  return with_headers(status, kJsonType, dump_compact(value));
}

HttpResponse json_error(unsigned status, std::string text) {
  return json_response(status, Json{{"error", std::move(text)}});
}

bool catalog_exists(const std::string& state_dir) {
  struct stat st;
  return ::stat(join_path(state_dir, kIndexFile).c_str(), &st) == 0;
}

}  // namespace

HttpResponse handle_request(Dashboard& dash, const HttpRequest& request) {
  if (!local_origin(request, dash.port))
    return json_error(403, "Local origin required");

  // The target is compared exactly, so "/api/rescan?now=1" misses this route and gets 405 below.
  if (request.method == "POST" && request.target == "/api/rescan") {
    if (!has_rescan_header(request.fields))
      return json_error(403, "Explicit rescan header required");
    // A running scan gets 409 and the flag is left unset. Otherwise the handler only raises
    // rescan_requested and answers 202.
    if (dash.scan_running.load(std::memory_order_acquire))
      return json_error(409, "A scan is already running");
    dash.rescan_requested.store(true, std::memory_order_release);
    return json_response(202, Json{{"queued", true}});
  }
  if (request.method != "GET") return json_error(405, "Method not allowed");

  // The lookup uses the raw target, so "/?x=1" is not an asset and goes to the router.
  if (const WebAsset* asset = find_web_asset(request.target))
    return with_headers(200, asset->content_type, std::string(asset->body));

  auto value = dash.router(dash.ctx, request.target);
  // Router errors become 503 while no index file exists in the state directory, and 400 once it
  // does. The error's text is the body in both cases.
  if (!value)
    return json_error(catalog_exists(dash.ctx.state_dir) ? 400 : 503,
                      value.error().text());
  return json_response(200, accounting(std::move(*value)));
}

HttpResponse too_many_requests() {
  HttpResponse response;
  response.status = 429;
  response.fields = {{"Content-Type", "text/plain; charset=UTF-8"}};
  response.body = "Too many concurrent requests";
  return response;
}

}  // namespace korvane
