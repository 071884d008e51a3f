// Elevated actions: the payload handed to the privileged helper, the helper
// command, the helper mode itself and the decoding of its outcome.
#pragma once

#include <chrono>

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "desktop/broker/failure.h"
#include "desktop/broker/grants.h"

namespace korvane {

// The request without "token", with "roots", "identities", "edit" and
// "expires" set from the grant.
Json HelperPayload(const Json& request, const AgentGrant& grant);

// Compact sorted JSON of the payload, in standard Base64.
std::string encodeHelperPayload(const Json& payload);

// Wraps `text` in single quotes for a POSIX shell.
std::string shellQuote(std::string_view text);

// How the helper is started: as an argument vector (Linux) and as the
// shell command and script text of the macOS administrator bridge.
struct HelperCommand {
  std::vector<std::string> argv;  // executable, "--privileged-op", payload
  std::string command;            // shell-quoted form of argv
  std::string scriptSource;       // do shell script "..." with administrator privileges
};
HelperCommand helperCommand(const std::string& executable, const std::string& payloadBase64);

// The administrator bridge's error information: a code (-128 when the person
// cancelled) and a message that carries the helper's output when the helper
// exited with a non-zero status.
struct PrivilegedError {
  int code = 0;
  std::optional<std::string> message;
};
inline constexpr int kAuthorizationCancelled = -128;

// Tells apart a helper reply, a cancellation, a launch failure and a
// malformed reply.
BrokerResult<Json> decodePrivilegedReply(const std::optional<std::string>& text,
                                         const std::optional<PrivilegedError>& error);

// What the administrator runner reports for one helper run.
struct PrivilegedRun {
  std::optional<std::string> output;     // standard output on success
  std::optional<PrivilegedError> error;  // absent on success
};

// Maps a finished helper process (run by pkexec or directly) to the bridge's
// outcome: exit 0 is output; `cancelStatus` (pkexec: 126, the person dismissed
// the dialog) is a cancellation; any other status is an error carrying the
// status and the output.
PrivilegedRun privilegedRunFromExit(int waitStatus, std::string output,
                                    std::optional<int> cancelStatus);

// Runs the helper command as the administrator after the platform's
// authentication prompt. Fails only when the command cannot be prepared
// ("Administrator helper script could not be created").
class AdministratorRunner {
 public:
  virtual ~AdministratorRunner() = default;
  virtual BrokerResult<PrivilegedRun> run(const HelperCommand& command) = 0;
};

// Spawns `prefix` + the helper argument vector (no shell) and maps its exit
// with privilegedRunFromExit. With prefix {"pkexec"} and cancelStatus 126 this
// is the Linux administrator bridge; with an empty prefix it runs the helper
// directly (for hosts already running as root, such as tests).
class SpawnRunner : public AdministratorRunner {
 public:
  SpawnRunner(std::vector<std::string> prefix, std::optional<int> cancelStatus)
      : prefix_(std::move(prefix)), cancelStatus_(cancelStatus) {}
  BrokerResult<PrivilegedRun> run(const HelperCommand& command) override;

 private:
  std::vector<std::string> prefix_;
  std::optional<int> cancelStatus_;
};

// Helper mode: validates the payload, re-issues the grant with the scope
// rules and performs the action. Returns the reply and the exit status (0 or
// 1). `euid` and `now` come from the caller so tests can set them.
struct HelperOutcome {
  Json reply;
  int status = 1;
};
HelperOutcome privilegedOperation(std::string_view payloadBase64, uid_t euid, SystemTime now);

// The executable's "--privileged-op" entry: starts the watchdog (45 seconds;
// exit 124 when it fires), runs privilegedOperation, prints one line and
// returns the exit status. Tests pass a shorter watchdog.
inline constexpr std::chrono::seconds kHelperWatchdog{45};
int runPrivilegedHelper(std::string_view payloadBase64,
                        std::chrono::steady_clock::duration watchdog = kHelperWatchdog);

}  // namespace korvane
