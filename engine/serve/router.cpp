/*
 * Answers dashboard API request targets by parsing the query string, matching the raw path
 * exactly, and calling one engine query with values from the parameter map. "/api/measure" works
 * differently: the path is resolved and checked against the index through plan before the engine's
 * own executable runs as a child, and the child's JSON output becomes the reply.
 */
#include "engine/serve/router.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>

#include "common/text.h"
#include "engine/agent/agent.h"
#include "engine/query/query.h"
#include "engine/query/status.h"
#include "engine/serve/query_string.h"

namespace korvane {
namespace {

constexpr const char* kUnknownEndpoint = "Unknown endpoint";

Result<std::string> canonical_path(const std::string& path) {
  // realpath reads a C string, which would stop at an embedded NUL and resolve a different path,
  // so such input fails with EINVAL first.
  if (has_nul(path)) return std::unexpected(system_error(EINVAL));
  // With a null buffer, realpath allocates its result, and the unique_ptr frees it on every
  // return.
  std::unique_ptr<char, decltype(&::free)> resolved(
      ::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(system_error(errno));
  return utf8_replace(resolved.get());
}

// Admits only paths the index knows and that still exist, then measures in
// a child process so a crash or hang there cannot touch the server.
Result<Json> measure_route(const EngineContext& ctx, const std::string& q,
                           const RouterDeps& deps) {
  auto path = canonical_path(q);
  if (!path) return std::unexpected(path.error());
  // The dossier itself is discarded and only its error matters, so a path the index does not know
  // never starts a child.
  if (auto dossier = plan(ctx, *path); !dossier)
    return std::unexpected(dossier.error());
  return measure_in_child(ctx.state_dir, *path, deps);
}

}  // namespace

Result<Json> measure_in_child(const std::string& state_dir,
                              const std::string& path, const RouterDeps& deps) {
  auto exe = deps.executable();
  if (!exe) return std::unexpected(exe.error());
  auto child =
      deps.run_child({*exe, "--data", state_dir, "--json", "measure", path});
  if (!child) return std::unexpected(child.error());
  // A non-zero exit or a signal gives the fixed kMeasureFailed text, whatever the child printed.
  if (!child->status.success()) return fail(kMeasureFailed);
  return parse_json(child->out);
}

Result<Json> route(const EngineContext& ctx, std::string_view target,
                   const RouterDeps& deps) {
  const std::size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  // The query is parsed before the path is examined, so "/api/nothing?x=%4" reports the encoding
  // error rather than an unknown endpoint.
  auto params = parse_query(mark == std::string_view::npos
                                ? std::string_view{}
                                : target.substr(mark + 1));
  if (!params) return std::unexpected(params.error());

  if (path == "/api/status") return summary(ctx);
  if (path == "/api/list")
    return list(ctx, text_param(*params, "mode", "dirs"),
                text_param(*params, "q", ""), number_param(*params, "limit", 60),
                number_param(*params, "offset", 0));
  if (path == "/api/plan") return plan(ctx, text_param(*params, "q", ""));
  if (path == "/api/measure")
    return measure_route(ctx, text_param(*params, "q", ""), deps);
  if (path == "/api/growth") return growth(ctx);
  if (path == "/api/duplicates") return duplicates(ctx);
  if (path == "/api/capacity") return capacity(ctx.root);
  if (path == "/api/progress") return progress(ctx.state_dir);
  if (path == "/api/invite") return invite(ctx);
  return fail(kUnknownEndpoint);
}

}  // namespace korvane
