/*
 * Exercises the elevated path from several sides: decoding the administrator bridge's outcome,
 * mapping wait statuses to that outcome, shell-quoting the helper command, and the helper mode's
 * checks on a Base64 payload built from a real grant. HelperModeTest creates a folder holding
 * note.txt, adds a grant over it, builds payloads with HelperPayload and runs privilegedOperation
 * with a chosen euid and one fixed instant. The last test runs the whole "--privileged-op" entry
 * in a child process. It stalls that child's read with an unanswered fanotify permission event, so
 * only the watchdog can end it.
 */
#include "desktop/broker/elevated.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/wait.h>

#include <thread>

#include "common/fd.h"
#include "desktop/broker/codec.h"
#include "desktop/broker/test_support.h"

namespace korvane {
namespace {

namespace fs = testing::fs;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Failure texts are compared verbatim with decodePrivilegedReply's descriptions, so a change of
// wording there must be copied here.
const std::string kInvalid =
    "Privileged helper returned an invalid response. No successful file action is confirmed.";
const std::string kCancelled =
    "Administrator authorization was cancelled. No privileged file action was performed.";
// Expected text for any bridge error that is neither a cancellation nor a passed-through refusal;
// the code is embedded, so code 127 gives "...(macOS error 127)...".
std::string launchFailure(int code) {
  return "Administrator authorization or helper launch failed (macOS error " + std::to_string(code) +
         "). This is not proof of cancellation or an expired grant. Check the app and macOS "
         "privacy permissions.";
}

// Each case gives the bridge's standard output, its optional error, and either the expected reply
// or, when the reply is null, the expected failure. Output must be a JSON object with a boolean
// "ok", and a trailing newline is accepted. No output and no error counts as invalid. Code -128 is
// a cancellation whatever the message says. A non-zero exit whose message is an {"ok":false}
// object becomes the reply.
TEST(DecodePrivilegedReply, FourOutcomes) {
  const std::string refusal =
      R"({"ok":false,"error":"Credential and agent-private paths cannot be delegated"})";
  const struct {
    std::optional<std::string> text;
    std::optional<PrivilegedError> error;
    Json reply;          // expected reply, or null when a failure is expected
    std::string failure;
  } cases[] = {
      {R"({"ok":true,"created":true})" "\n", {}, {{"ok", true}, {"created", true}}, ""},
      {R"({"ok":false,"error":"x"})", {}, {{"ok", false}, {"error", "x"}}, ""},
      {"not json", {}, nullptr, kInvalid},
      {R"({"ok":"yes"})", {}, nullptr, kInvalid},
      {"[true]", {}, nullptr, kInvalid},
      {std::nullopt, {}, nullptr, kInvalid},
      {std::nullopt, PrivilegedError{kAuthorizationCancelled, refusal}, nullptr, kCancelled},
      {std::nullopt, PrivilegedError{1, refusal},
       {{"ok", false}, {"error", "Credential and agent-private paths cannot be delegated"}}, ""},
      // A helper that claims success through the error channel is not trusted.
      {std::nullopt, PrivilegedError{1, R"({"ok":true})"}, nullptr, launchFailure(1)},
      {std::nullopt, PrivilegedError{127, "pkexec: command not found"}, nullptr, launchFailure(127)},
      {std::nullopt, PrivilegedError{124, std::nullopt}, nullptr, launchFailure(124)},
  };
  for (const auto& c : cases) {
    auto got = decodePrivilegedReply(c.text, c.error);
    // The label joins output and error code so a failing row can be told apart in the test log.
    const std::string label = c.text.value_or("<none>") + " / " +
                              (c.error ? std::to_string(c.error->code) : "<no error>");
    if (c.reply.is_null()) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().description, c.failure) << label;
    } else {
      ASSERT_TRUE(got) << label << ": " << got.error().description;
      EXPECT_EQ(*got, c.reply) << label;
    }
  }
}

// Statuses are built as waitpid reports a normal exit, the exit code shifted left by 8, so 126 <<
// 8 is exit 126. A bare SIGKILL is a death by signal and is reported as 128 plus the signal
// number. Without a cancelStatus, 126 is an ordinary error.
TEST(PrivilegedRunFromExit, PkexecStatuses) {
  auto ok = privilegedRunFromExit(0 << 8, "out", 126);
  EXPECT_EQ(ok.output, "out");
  EXPECT_FALSE(ok.error);
  auto dismissed = privilegedRunFromExit(126 << 8, "", 126);
  EXPECT_EQ(dismissed.error->code, kAuthorizationCancelled);
  auto refused = privilegedRunFromExit(1 << 8, "{\"ok\":false}", 126);
  EXPECT_EQ(refused.error->code, 1);
  EXPECT_EQ(refused.error->message, "{\"ok\":false}");
  EXPECT_EQ(privilegedRunFromExit(126 << 8, "", std::nullopt).error->code, 126);
  EXPECT_EQ(privilegedRunFromExit(SIGKILL, "", 126).error->code, 128 + SIGKILL);
}

// The helper sits in a directory whose name holds a single quote, double quotes, a backslash and a
// command substitution. The shell form is run through popen, and the script prints one argument
// per line. Output must be exactly the two helper arguments, and the substitution must not have
// run.
TEST(HelperCommand, QuotingRunsExactlyThatExecutable) {
  TempDir t;
  const std::string dir = t / "it's \"odd\" \\ $(touch pwned)";
  fs::create_directories(dir);
  const std::string exe = dir + "/echo args";
  writeFile(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
  fs::permissions(exe, fs::perms::owner_all);
  const auto command = helperCommand(exe, "eyJhIjoiYiJ9");
  EXPECT_EQ(command.argv, (std::vector<std::string>{exe, "--privileged-op", "eyJhIjoiYiJ9"}));
  FILE* out = ::popen(command.command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buffer[256];
  std::string printed;
  while (std::fgets(buffer, sizeof buffer, out)) printed += buffer;
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_EQ(printed, "--privileged-op\neyJhIjoiYiJ9\n");
  // "pwned" is relative to the working directory, which is where an expanded $(touch pwned) would
  // have created it.
  EXPECT_FALSE(fs::exists("pwned"));
  // An embedded single quote becomes '\'' inside the quoted word, and the script source escapes
  // backslash and double quote for the AppleScript string.
  EXPECT_EQ(shellQuote("a'b"), "'a'\\''b'");
  EXPECT_EQ(helperCommand("/A\\\"b", "P").scriptSource,
            R"(do shell script "'/A\\\"b' --privileged-op 'P'" with administrator privileges)");
}

// Each test gets a fresh folder and grant. `now` is read once, so payload expiries and the
// helper's checks refer to the same instant.
class HelperModeTest : public ::testing::Test {
 protected:
  TempDir t;
  // Built from the canonical temporary path, so the root has no symlinked components.
  std::string root = fs::canonical(t.path()).string() + "/grant";
  AgentGrant grant;
  SystemTime now = std::chrono::system_clock::now();

  void SetUp() override {
    fs::create_directories(root);
    writeFile(root + "/note.txt", "hello");
    GrantStore store;
    grant = *store.add({root}, true, true, true);
  }
  // payload() turns a plain request into the helper payload for the fixture's grant; helper()
  // encodes it and runs helper mode, as root unless told otherwise.
  Json payload(Json request) const { return HelperPayload(request, grant); }
  HelperOutcome helper(const Json& p, uid_t euid = 0) const {
    return privilegedOperation(encodeHelperPayload(p), euid, now);
  }
};

TEST_F(HelperModeTest, PerformsAValidPayload) {
  auto outcome = helper(payload({{"token", grant.token}, {"action", "write_new"},
                                 {"path", root + "/made.txt"}, {"text", "by helper"}}));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.reply["ok"], true) << outcome.reply;
  EXPECT_EQ(readFile(root + "/made.txt"), "by helper");
}

// Every case starts from a valid read payload and changes one field, the encoding or the euid. It
// expects status 1 and exactly the error with ok false. The cases show that euid 1000 is refused
// and that a trailing line break makes the Base64 malformed. The expiry must lie after now and at
// most 3600 s ahead. Identities must be non-negative numbers that match the folder, and protected
// roots are refused. edit false blocks mkdir.
TEST_F(HelperModeTest, Refusals) {
  const Json read{{"action", "read"}, {"path", root + "/note.txt"}};
  auto with = [&](auto change) {
    Json p = payload(read);
    change(p);
    return p;
  };
  // Payload expiries are seconds since the epoch as a number, so each case offsets this value.
  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  const struct {
    std::string label;
    std::string encoded;
    std::string expected;
    uid_t euid = 0;
  } cases[] = {
      {"not root", encodeHelperPayload(payload(read)), "Administrator authorization is required", 1000},
      {"bad base64", "%%%not-base64", "Malformed scoped helper request"},
      {"base64 with a line break", encodeHelperPayload(payload(read)) + "\n", "Malformed scoped helper request"},
      {"not an object", base64Encode("[1]"), "Malformed scoped helper request"},
      {"roots not strings", encodeHelperPayload(with([](Json& p) { p["roots"] = {1}; })), "Malformed scoped helper request"},
      {"no expiry", encodeHelperPayload(with([](Json& p) { p.erase("expires"); })), "Malformed scoped helper request"},
      {"expired", encodeHelperPayload(with([&](Json& p) { p["expires"] = nowSeconds - 1; })), "Expired or invalid helper deadline"},
      {"two hours ahead", encodeHelperPayload(with([&](Json& p) { p["expires"] = nowSeconds + 7200; })), "Expired or invalid helper deadline"},
      {"3601 s ahead", encodeHelperPayload(with([&](Json& p) { p["expires"] = nowSeconds + 3601; })), "Expired or invalid helper deadline"},
      {"no identities", encodeHelperPayload(with([](Json& p) { p.erase("identities"); })), "Folder identities required"},
      {"identity not numbers", encodeHelperPayload(with([&](Json& p) { p["identities"][root] = {"1", "2"}; })), "Folder identities required"},
      {"negative identity", encodeHelperPayload(with([&](Json& p) { p["identities"][root] = {-1, 2}; })), "Folder identities required"},
      {"identity of another folder", encodeHelperPayload(with([&](Json& p) { p["identities"][root] = {1, 2}; })),
       std::string(kIdentityChanged)},
      {"protected root", encodeHelperPayload(with([](Json& p) { p["roots"] = {"/etc/ssl"}; })),
       "Protected system scope cannot be delegated"},
      {"view only", encodeHelperPayload(with([&](Json& p) {
         p["edit"] = false;
         p["action"] = "mkdir";
         p["path"] = root + "/new";
       })),
       "View-only grant cannot edit files"},
  };
  for (const auto& c : cases) {
    auto outcome = privilegedOperation(c.encoded, c.euid, now);
    EXPECT_EQ(outcome.status, 1) << c.label;
    EXPECT_EQ(outcome.reply, (Json{{"error", c.expected}, {"ok", false}})) << c.label;
  }
  // The untouched payload run as root has no "error". An unparsable JSON body surfaces the
  // parser's exception text rather than the generic malformed message.
  EXPECT_TRUE(privilegedOperation(encodeHelperPayload(payload(read)), 0, now)
                  .reply["error"].is_null());
  EXPECT_TRUE(privilegedOperation(base64Encode("{"), 0, now)
                  .reply["error"].get<std::string>().starts_with("[json.exception.parse_error"));
}

// The payload carries the original folder's identity. After that folder is renamed away and a new
// one is made at the same path, the helper refuses instead of reading "impostor".
TEST_F(HelperModeTest, RootReplacedSinceTheGrant) {
  const Json p = payload({{"action", "read"}, {"path", root + "/note.txt"}});
  fs::rename(root, root + "-old");
  fs::create_directories(root);
  writeFile(root + "/note.txt", "impostor");
  auto outcome = helper(p);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.reply["error"], kIdentityChanged);
}

// An action that never finishes ends the helper through its watchdog: the
// open of the file waits on a permission event that nobody answers.
TEST_F(HelperModeTest, WatchdogEndsAStuckActionWith124) {
  // fanotify_init needs root. FAN_CLASS_CONTENT allows permission events, and FAN_OPEN_PERM on
  // note.txt makes every open of it wait for an answer.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the helper and fanotify";
  UniqueFd group(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY));
  if (!group) GTEST_SKIP() << "no fanotify permission events here";
  ASSERT_EQ(::fanotify_mark(group.get(), FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD,
                            (root + "/note.txt").c_str()),
            0);
  // Should the watchdog not fire, the open is allowed after 10 s and the
  // helper exits 0, which fails the test instead of hanging it.
  int stop[2];
  // Closing the write end later makes stop[0] readable, which ends the answering thread's loop.
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  std::thread answer([&] {
    pollfd fds[2] = {{group.get(), POLLIN, 0}, {stop[0], POLLIN, 0}};
    // Waits for either an event or the stop signal. On an event, it holds the answer for up to 10
    // s, or until stop, before allowing the open.
    while (::poll(fds, 2, -1) > 0 && fds[1].revents == 0) {
      fanotify_event_metadata event;
      if (::read(group.get(), &event, sizeof event) != sizeof event) continue;
      ::poll(&fds[1], 1, 10000);
      const fanotify_response allow{event.fd, FAN_ALLOW};
      EXPECT_EQ(::write(group.get(), &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
      ::close(event.fd);
    }
  });
  const std::string encoded = encodeHelperPayload(
      payload({{"token", grant.token}, {"action", "read"}, {"path", root + "/note.txt"}}));
  // EXPECT_EXIT runs the helper in a forked child, so its exit does not end the test binary; the
  // 300 ms watchdog must fire long before the 10 s answer.
  EXPECT_EXIT(runPrivilegedHelper(encoded, std::chrono::milliseconds(300)),
              ::testing::ExitedWithCode(124), "");
  ::close(stop[1]);
  // Joined only after stop[1] is closed; otherwise the thread could stay in poll forever.
  answer.join();
  ::close(stop[0]);
}

}  // namespace
}  // namespace korvane
