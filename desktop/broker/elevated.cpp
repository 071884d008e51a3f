/*
 * Builds, runs and answers the administrator helper behind elevated grants. On the app side,
 * HelperPayload extends a request with the grant's roots, identities, edit right and expiry; it is
 * then Base64-encoded, helperCommand forms the argv and script text, SpawnRunner::run starts the
 * helper, and privilegedRunFromExit and decodePrivilegedReply turn the result into a reply. On the
 * helper side, runPrivilegedHelper checks and decodes the payload as root, rebuilds a grant, runs
 * performFileAction and prints one JSON line.
 */
#include "desktop/broker/elevated.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "common/fd.h"
#include "common/text.h"
#include "desktop/broker/codec.h"
#include "desktop/broker/file_actions.h"

// Passed to posix_spawnp so the helper inherits this process's environment.
extern char** environ;

namespace korvane {
namespace {

constexpr std::string_view kMalformed = "Malformed scoped helper request";
constexpr std::size_t kMaxHelperOutput = 1 << 20;

double epochSeconds(SystemTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A JSON object with a boolean "ok", or nothing.
std::optional<Json> parseReply(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto ok = value->find("ok");
  if (ok == value->end() || !ok->is_boolean()) return std::nullopt;
  return std::move(*value);
}

// Only an array of unsigned integers is an identity; a single negative or fractional element
// rejects it whole.
std::optional<std::vector<std::uint64_t>> identityOf(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const auto& n : value) {
    if (!n.is_number_unsigned()) return std::nullopt;
    out.push_back(n.get<std::uint64_t>());
  }
  return out;
}

BrokerResult<Json> helperAction(std::string_view payloadBase64, uid_t euid, SystemTime now) {
  // The effective-user check comes before decoding, so a helper not running as root refuses any
  // payload.
  if (euid != 0) return brokerFail("Administrator authorization is required");
  const auto bytes = base64Decode(payloadBase64);
  if (!bytes) return brokerFail(std::string(kMalformed));
  auto parsed = parse_json(*bytes);
  if (!parsed) return brokerFail(parsed.error().text());
  const Json& payload = *parsed;
  if (!payload.is_object()) return brokerFail(std::string(kMalformed));
  const auto roots = payload.find("roots");
  const auto expires = payload.find("expires");
  if (roots == payload.end() || !roots->is_array() || expires == payload.end() ||
      !expires->is_number())
    return brokerFail(std::string(kMalformed));
  std::vector<std::string> rootList;
  for (const auto& r : *roots) {
    if (!r.is_string()) return brokerFail(std::string(kMalformed));
    rootList.push_back(r.get<std::string>());
  }
  const double e = expires->get<double>();
  const double nowSeconds = epochSeconds(now);
  // The deadline must lie after now and less than 3601 seconds ahead, so an expiry already past or
  // set two hours out is refused.
  if (!(e > nowSeconds && e < nowSeconds + 3601))
    return brokerFail("Expired or invalid helper deadline");

  const auto editIt = payload.find("edit");
  const bool edit = editIt != payload.end() && editIt->is_boolean() && editIt->get<bool>();
  // The scratch store applies GrantStore's checks to the roots. Only its roots and edit right are
  // kept; token and expiry are set below from the payload.
  GrantStore scratch;
  auto issued = scratch.add(rootList, edit, true, true);
  if (!issued) return std::unexpected(issued.error());

  AgentGrant grant;
  grant.token = "helper-only";
  grant.roots = issued->roots;
  grant.edit = issued->edit;
  grant.elevated = true;
  grant.expires = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::duration<double>(e)));
  const auto identities = payload.find("identities");
  // A payload without an identities object, or with any malformed entry, fails here.
  if (identities == payload.end() || !identities->is_object())
    return brokerFail("Folder identities required");
  for (const auto& [root, value] : identities->items()) {
    auto identity = identityOf(value);
    if (!identity) return brokerFail("Folder identities required");
    grant.identities[root] = std::move(*identity);
  }
  return performFileAction(payload, grant);
}

}  // namespace

Json HelperPayload(const Json& request, const AgentGrant& grant) {
  // A non-object request becomes empty. The token is removed so it never reaches the helper, and
  // grant fields overwrite any request keys of the same name.
  Json payload = request.is_object() ? request : Json::object();
  payload.erase("token");
  payload["roots"] = grant.roots;
  Json identities = Json::object();
  for (const auto& [root, id] : grant.identities) identities[root] = id;
  payload["identities"] = std::move(identities);
  payload["edit"] = grant.edit;
  payload["expires"] = epochSeconds(grant.expires);
  return payload;
}

std::string encodeHelperPayload(const Json& payload) {
  return base64Encode(dump_compact(payload));
}

std::string shellQuote(std::string_view text) { return shell_quote(text); }

HelperCommand helperCommand(const std::string& executable, const std::string& payloadBase64) {
  HelperCommand out;
  out.argv = {executable, "--privileged-op", payloadBase64};
  out.command = shellQuote(executable) + " --privileged-op " + shellQuote(payloadBase64);
  std::string escaped;
  // The shell-quoted command goes inside an AppleScript string literal, so backslashes and double
  // quotes are escaped; a"b becomes a\"b inside the script.
  for (char c : out.command) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else escaped += c;
  }
  out.scriptSource = "do shell script \"" + escaped + "\" with administrator privileges";
  return out;
}

BrokerResult<Json> decodePrivilegedReply(const std::optional<std::string>& text,
                                         const std::optional<PrivilegedError>& error) {
  // With no error, only a JSON object with a boolean ok counts as a reply; anything else fails
  // without confirming an action.
  if (!error) {
    if (auto reply = parseReply(text)) return *reply;
    return brokerFail(
        "Privileged helper returned an invalid response. No successful file action is confirmed.");
  }
  if (error->code == kAuthorizationCancelled)
    return brokerFail(
        "Administrator authorization was cancelled. No privileged file action was performed.");
  // If the error output is a reply with ok false, the helper's own refusal is passed through; this
  // is what privilegedOperation prints with exit 1. An ok true here falls to the generic failure.
  if (auto refusal = parseReply(error->message); refusal && !(*refusal)["ok"].get<bool>())
    return *refusal;
  return brokerFail("Administrator authorization or helper launch failed (macOS error " +
                    std::to_string(error->code) +
                    "). This is not proof of cancellation or an expired grant. Check the app "
                    "and macOS privacy permissions.");
}

PrivilegedRun privilegedRunFromExit(int waitStatus, std::string output,
                                    std::optional<int> cancelStatus) {
  if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) return {std::move(output), {}};
  // The cancel status is matched only for normal exits, so a signal death never counts as
  // cancellation.
  if (WIFEXITED(waitStatus) && cancelStatus && WEXITSTATUS(waitStatus) == *cancelStatus)
    return {{}, PrivilegedError{kAuthorizationCancelled, {}}};
  // A signal death is reported as 128 plus the signal number, so SIGKILL gives 137.
  const int code = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus)
                                         : 128 + WTERMSIG(waitStatus);
  return {{}, PrivilegedError{code, std::move(output)}};
}

BrokerResult<PrivilegedRun> SpawnRunner::run(const HelperCommand& command) {
  std::vector<std::string> args = prefix_;
  args.insert(args.end(), command.argv.begin(), command.argv.end());
  if (args.empty() || command.argv.empty())
    return brokerFail("Administrator helper script could not be created");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of other children; the helper gets the write end only as its
  // stdout, through dup2.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return brokerFail("Administrator helper script could not be created");
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The helper sees /dev/null on stdin and the pipe on stdout, and inherits stderr; closefrom
  // drops every descriptor from 3 up.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // SIGPIPE returns to its default action in the child, since an ignored disposition would carry
  // across exec, and broker_host ignores it.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end, or read would never see end of file after the helper
  // exits.
  writeEnd.reset();
  // A spawn failure comes back as a run carrying the error code, which decodePrivilegedReply
  // reports as a launch failure.
  if (rc != 0) return PrivilegedRun{{}, PrivilegedError{rc, {}}};

  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading continues past the limit and discards the rest, so the helper never stalls on a full
    // pipe. The kept output may exceed the limit by up to one buffer.
    if (output.size() < kMaxHelperOutput) output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return privilegedRunFromExit(status, std::move(output), cancelStatus_);
}

HelperOutcome privilegedOperation(std::string_view payloadBase64, uid_t euid, SystemTime now) {
  auto reply = helperAction(payloadBase64, euid, now);
  // A failed action still prints a JSON reply with ok false and exits 1, which the app side passes
  // through as the helper's refusal.
  if (!reply) return {Json{{"error", reply.error().description}, {"ok", false}}, 1};
  return {std::move(*reply), 0};
}

int runPrivilegedHelper(std::string_view payloadBase64,
                        std::chrono::steady_clock::duration watchdog) {
  // The detached watchdog ends the process with status 124 if the action outlasts the given
  // duration.
  std::thread([watchdog] {
    std::this_thread::sleep_for(watchdog);
    ::_exit(124);
  }).detach();
  const auto outcome =
      privilegedOperation(payloadBase64, ::geteuid(), std::chrono::system_clock::now());
  const std::string line = dump_compact(outcome.reply) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return outcome.status;
}

}  // namespace korvane
