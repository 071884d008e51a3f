/*
 * Runs a real AgentBroker on a Unix socket in a temporary folder and talks to it over real
 * connections, one request per connection, checking each reply, the socket and audit file
 * permissions, and the audit log the broker appends in the data folder. The approval dialog and
 * the administrator runner are fakes that record what they were given, so a test can choose the
 * user's answer and the helper's outcome. The fixture makes three grants on the same root that
 * differ only in their second and third flags, then starts the broker before each test.
 */
#include "desktop/broker/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <mutex>

#include "desktop/broker/codec.h"
#include "desktop/broker/file_actions.h"
#include "desktop/broker/test_support.h"

namespace korvane {
namespace {

namespace fs = testing::fs;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Returns an empty UniqueFd when the connection fails, which exchange's EXPECT_TRUE reports; the
// zero-initialised address keeps a terminating NUL after any path shorter than sun_path.
UniqueFd connectTo(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return UniqueFd();
  return fd;
}

// Ends only at end of stream or an error, so each reply is complete only once the server closes
// its side.
std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Loops over partial sends; MSG_NOSIGNAL keeps a server that has already hung up from killing the
// test with SIGPIPE, and any error just stops sending.
void sendText(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Records each message and informative text shown, and denies unless a test replaces answer.
class FakeApproval : public ApprovalDialog {
 public:
  std::function<bool()> answer = [] { return false; };
  std::vector<std::pair<std::string, std::string>> shown;
  bool approve(const std::string& message, const std::string& informative) override {
    shown.emplace_back(message, informative);
    return answer();
  }
};

// Records every command; result has no default, so a test whose request reaches the runner must
// set it first or the empty std::function throws.
class FakeRunner : public AdministratorRunner {
 public:
  std::vector<HelperCommand> commands;
  std::function<BrokerResult<PrivilegedRun>(const HelperCommand&)> result;
  BrokerResult<PrivilegedRun> run(const HelperCommand& command) override {
    commands.push_back(command);
    return result(command);
  }
};

class ServerTest : public ::testing::Test {
 protected:
  TempDir t;
  // Resolving links in the temporary path makes base, data and root already canonical, so the
  // paths the tests expect in replies and audit lines compare exactly.
  std::string base = fs::canonical(t.path()).string();
  std::string data = base + "/data";
  std::string root = base + "/grant";
  GrantStore grants;
  FakeApproval approval;
  FakeRunner runner;
  std::unique_ptr<AgentBroker> broker;
  AgentGrant view, edit, elevatedEdit;

  void SetUp() override {
    fs::create_directories(root + "/docs");
    fs::create_directory(data);
    writeFile(root + "/docs/note.txt", "hello");
    view = *grants.add({root}, false, false, true);
    edit = *grants.add({root}, true, false, true);
    elevatedEdit = *grants.add({root}, true, true, true);
    // Five seconds is long enough that no ordinary test reaches the server's wait limit.
    start(std::chrono::milliseconds(5000));
  }

  // The old broker is destroyed first so it stops and removes its socket before the new one binds
  // the same path; the ASSERT only returns from this helper, not the test.
  void start(std::chrono::milliseconds timeout) {
    broker.reset();
    broker = std::make_unique<AgentBroker>(
        grants, BrokerOptions{data, "/opt/Korvane/bin/Korvane", &approval, &runner, timeout});
    auto started = broker->startSocket();
    ASSERT_TRUE(started) << started.error().description;
  }

  // Opens a fresh connection per call; with closeWrite the request ends by end of stream instead
  // of a line feed.
  std::string exchange(const std::string& text, bool closeWrite = false) {
    UniqueFd fd = connectTo(broker->socketPath());
    EXPECT_TRUE(fd);
    sendText(fd.get(), text);
    if (closeWrite) ::shutdown(fd.get(), SHUT_WR);
    return readAll(fd.get());
  }
  // A reply that does not parse becomes a null Json, so later comparisons fail instead of
  // crashing.
  Json ask(Json request) {
    auto reply = parse_json(exchange(dump_compact(request) + "\n"));
    EXPECT_TRUE(reply);
    return reply.value_or(Json());
  }
  // A missing audit file reads as empty text, giving no lines.
  std::vector<Json> auditLines() {
    std::vector<Json> out;
    std::istringstream in(readFile(data + "/agent-audit.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto parsed = parse_json(line);
      EXPECT_TRUE(parsed) << line;
      if (parsed) out.push_back(*parsed);
    }
    return out;
  }
};

TEST_F(ServerTest, StartReplacesStaleSocketAndKeepsItPrivate) {
  broker.reset();
  // Destroying the broker must remove its socket file.
  EXPECT_FALSE(fs::exists(data + "/agent.sock")) << "stop removes the socket";
  // A regular file left at the socket path must be replaced, not block the start.
  writeFile(data + "/agent.sock", "stale");
  start(std::chrono::milliseconds(5000));
  struct stat st {};
  ASSERT_EQ(::lstat((data + "/agent.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ask({{"token", view.token}, {"action", "stat"}, {"path", root}})["ok"], true);

  // Sizes the folder name so the socket path is exactly 103 bytes: with a 40-byte base, 103 - 40 -
  // 1 - 11 = 51 x's, and 40 + 1 + 51 + 11 = 103; the "y" folder below makes it 104, which is
  // refused.
  const std::string longDir = base + "/" + std::string(103 - base.size() - 1 - std::string("/agent.sock").size(), 'x');
  fs::create_directory(longDir);
  ASSERT_EQ((longDir + "/agent.sock").size(), 103u);
  AgentBroker fits(grants, BrokerOptions{longDir});
  EXPECT_TRUE(fits.startSocket());
  fs::create_directory(longDir + "y");
  AgentBroker tooLong(grants, BrokerOptions{longDir + "y"});
  EXPECT_EQ(tooLong.startSocket().error().description,
            "Private state path is too long for the local agent socket");
}

TEST_F(ServerTest, ServesAnOrdinaryRequestAndAuditsIt) {
  const std::string reply = exchange(
      dump_compact(Json{{"token", view.token}, {"action", "list"}, {"path", root + "/docs"}}) + "\n");
  // The exact bytes show the reply is compact JSON with sorted keys and ends at the closing brace.
  EXPECT_EQ(reply,
            R"({"entries":["note.txt"],"has_more":false,"notice":"Choose a narrower folder when truncated; filenames are private.","ok":true})");
  // Without a line feed, ended by closing the writing side.
  EXPECT_EQ(parse_json(exchange(dump_compact(Json{{"token", view.token}, {"action", "stat"}, {"path", root}}), true))
                ->at("ok"),
            true);
  const auto lines = auditLines();
  // One line per served request, including the one ended without a line feed.
  ASSERT_EQ(lines.size(), 2u);
  // Six keys: action, path, destination, elevated, ok and at; a request with no destination is
  // audited with an empty string.
  EXPECT_EQ(lines[0].size(), 6u);
  EXPECT_EQ(lines[0]["action"], "list");
  EXPECT_EQ(lines[0]["path"], root + "/docs");
  EXPECT_EQ(lines[0]["destination"], "");
  EXPECT_EQ(lines[0]["elevated"], false);
  EXPECT_EQ(lines[0]["ok"], true);
  EXPECT_TRUE(lines[0]["at"].is_number_float());
  EXPECT_NEAR(lines[0]["at"].get<double>(),
              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 60);
  struct stat st {};
  ASSERT_EQ(::stat((data + "/agent-audit.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Refusals before the grant check, a failed grant check and a failed file action all get a two-key
// reply, and none of them creates the audit file.
TEST_F(ServerTest, RefusalsAreRepliedButNotAudited) {
  const struct {
    std::string request;
    std::string expected;
  } cases[] = {
      {"[1,2]\n", "Private grant required"},
      {R"({"action":"list"})" "\n", "Private grant required"},
      {R"({"token":7})" "\n", "Private grant required"},
      {R"({"token":"nope","action":"list","path":"/"})" "\n", "Missing, revoked or expired access grant"},
      {dump_compact(Json{{"token", view.token}, {"action", "write_new"}, {"path", root + "/x"}, {"text", "x"}}) + "\n",
       "View-only grant cannot edit files"},
      {dump_compact(Json{{"token", view.token}, {"action", "read"}, {"path", root + "/missing"}}) + "\n",
       "No such file or directory"},
      {dump_compact(Json{{"token", view.token}, {"action", "list"}}) + "\n" + "trailing",
       "[json.exception.parse_error.101]"},
  };
  // Text after the line feed in the last case gives a parse error instead of being dropped.
  for (const auto& c : cases) {
    auto reply = parse_json(exchange(c.request));
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->size(), 2u);
    EXPECT_EQ(reply->at("ok"), false);
    EXPECT_TRUE(reply->at("error").get<std::string>().starts_with(c.expected)) << *reply;
  }
  EXPECT_FALSE(fs::exists(data + "/agent-audit.jsonl"));
}

TEST_F(ServerTest, RequestSizeLimit) {
  // 65,536 bytes including the line feed are read; one more byte is refused.
  Json request{{"token", view.token}, {"action", "stat"}, {"path", root}, {"pad", ""}};
  // Size of the line with an empty pad plus the line feed; if it were 100, the pad would be 65436
  // bytes and the full line exactly 65536.
  const std::size_t bare = dump_compact(request).size() + 1;
  request["pad"] = std::string(kRequestLimit - bare, 'p');
  const std::string fits = dump_compact(request) + "\n";
  ASSERT_EQ(fits.size(), kRequestLimit);
  EXPECT_EQ(parse_json(exchange(fits))->at("ok"), true);
  request["pad"] = std::string(kRequestLimit - bare + 1, 'p');
  EXPECT_EQ(exchange(dump_compact(request) + "\n"), R"({"error":"Request exceeds limit","ok":false})");
  // Input with no line feed at all is also cut off at the limit instead of being read to the end.
  EXPECT_EQ(exchange(std::string(200000, ' ')), R"({"error":"Request exceeds limit","ok":false})");
}

TEST_F(ServerTest, SilentClientTimesOutWithParseError) {
  // A 300 ms limit, so the silent client below costs only a fraction of a second.
  start(std::chrono::milliseconds(300));
  // Timed from before the connection: the server's wait may start as soon
  // as it exists, and this thread may be held up before it reads a clock.
  const auto begin = std::chrono::steady_clock::now();
  UniqueFd fd = connectTo(broker->socketPath());
  auto reply = parse_json(readAll(fd.get()));
  const auto waited = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("ok"), false);
  EXPECT_TRUE(reply->at("error").get<std::string>().starts_with("[json.exception.parse_error")) << *reply;
  // A 50 ms margin below the limit allows for clock granularity.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  // The next client is served normally.
  EXPECT_EQ(ask({{"token", view.token}, {"action", "stat"}, {"path", root}})["ok"], true);
}

// Twenty clients close before reading their replies; the server must survive writing to them and
// still serve the next request.
TEST_F(ServerTest, ClientLeavingEarlyDoesNotHarmTheServer) {
  for (int i = 0; i < 20; ++i) {
    UniqueFd fd = connectTo(broker->socketPath());
    sendText(fd.get(), dump_compact(Json{{"token", view.token}, {"action", "list"}, {"path", root}}) + "\n");
  }  // closed before any reply is read
  EXPECT_EQ(ask({{"token", view.token}, {"action", "stat"}, {"path", root}})["ok"], true);
}

// Root is needed to switch uid; the folder modes let the other user reach the socket without
// listing anything, and the socket mode removes file permissions as the reason for refusal,
// leaving only the peer check.
TEST_F(ServerTest, PeerOfAnotherUserGetsNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(t.path().c_str(), 0711);
  ::chmod(data.c_str(), 0711);
  ::chmod((data + "/agent.sock").c_str(), 0666);  // let the socket file admit it
  const std::string path = broker->socketPath();
  const std::string request =
      dump_compact(Json{{"token", view.token}, {"action", "stat"}, {"path", root}}) + "\n";
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped before the user, since after giving up root the group change would
    // fail; exit codes 10, 11 and 12 tell which step failed.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Closed unanswered: end of stream, or a reset since the request was
    // never read. Any byte of reply is a failure.
    char c;
    // A one-byte read is enough: any data at all means the other user got a reply.
    const ssize_t n = ::recv(fd, &c, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The refused peer leaves no audit line, and the broker still serves its own user.
  EXPECT_FALSE(fs::exists(data + "/agent-audit.jsonl"));
  EXPECT_EQ(ask({{"token", view.token}, {"action", "stat"}, {"path", root}})["ok"], true);
}

// The audit records only action, paths, flags, outcome and time: never tokens, written text,
// digests, file content in plain or base64 form, a listing's entries or an error text.
TEST_F(ServerTest, AuditNeverHoldsSecrets) {
  // A newline, quotes and a backslash in the name must be escaped so the record stays one JSON
  // line and reads back as the same path.
  const std::string odd = root + "/docs/line\nbreak \"quoted\" \\ name";
  writeFile(odd, "hello");
  const std::string digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  Json replaced = ask({{"token", edit.token}, {"action", "replace"}, {"path", odd},
                       {"text", "TOP-SECRET-TEXT"}, {"expected_sha256", digest}});
  ASSERT_EQ(replaced["ok"], true) << replaced;
  ask({{"token", view.token}, {"action", "read"}, {"path", root + "/docs/note.txt"}});
  ask({{"token", edit.token}, {"action", "copy"}, {"path", root + "/docs/note.txt"},
       {"destination", root + "/copy.txt"}});
  const std::string log = readFile(data + "/agent-audit.jsonl");
  for (const std::string& secret : {view.token, edit.token, std::string("TOP-SECRET-TEXT"), digest,
                                    std::string("hello"), base64Encode("hello"),
                                    std::string("note.txt\"]"), std::string("error")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  const auto lines = auditLines();
  // Three records, in request order: replace, read and copy.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["path"], odd);
  EXPECT_EQ(lines[2]["destination"], root + "/copy.txt");
}

// A protected path is refused before any dialog or helper run, and like other refusals before
// execution it is not audited.
TEST_F(ServerTest, ElevatedRefusedByPreflightShowsNoAlert) {
  Json reply = ask({{"token", elevatedEdit.token}, {"action", "read"},
                    {"path", root + "/.hermes/workstation-control"}});
  EXPECT_EQ(reply["error"], "Credential and agent-private paths cannot be delegated");
  EXPECT_TRUE(approval.shown.empty());
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_FALSE(fs::exists(data + "/agent-audit.jsonl"));
}

// A denied elevated request is audited as elevated and failed, and the helper never runs.
TEST_F(ServerTest, ElevatedDeniedIsAudited) {
  Json reply = ask({{"token", elevatedEdit.token}, {"action", "read"}, {"path", root + "/docs/note.txt"}});
  EXPECT_EQ(reply, (Json{{"error", "Elevated action denied"}, {"ok", false}}));
  ASSERT_EQ(approval.shown.size(), 1u);
  EXPECT_EQ(approval.shown[0].first, "Allow elevated agent action?");
  // The informative text names the action, source and destination, with an em dash for a missing
  // destination.
  EXPECT_EQ(approval.shown[0].second,
            "Action: read\nSource: " + root + "/docs/note.txt\nDestination: \u2014\n\n"
            "This uses administrator access but cannot bypass macOS privacy protection. "
            "You are responsible for approving this action.");
  EXPECT_TRUE(runner.commands.empty());
  const auto lines = auditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["elevated"], true);
  EXPECT_EQ(lines[0]["ok"], false);
}

// Revoking inside the dialog proves the grant is checked again after approval; the request is
// still audited once.
TEST_F(ServerTest, RevokedWhileTheAlertIsOpen) {
  approval.answer = [this] {
    grants.revokeAll();
    return true;
  };
  Json reply = ask({{"token", elevatedEdit.token}, {"action", "stat"}, {"path", root}});
  EXPECT_EQ(reply["error"], "Missing, revoked or expired access grant");
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_EQ(auditLines().size(), 1u);
}

TEST_F(ServerTest, ApprovedRequestRunsTheHelperWithTheGrantsOwnScope) {
  approval.answer = [] { return true; };
  // The helper runs in-process here, as root, exactly as the real one would.
  runner.result = [](const HelperCommand& command) -> BrokerResult<PrivilegedRun> {
    auto outcome = privilegedOperation(command.argv.at(2), 0, std::chrono::system_clock::now());
    const std::string line = dump_compact(outcome.reply) + "\n";
    if (outcome.status == 0) return PrivilegedRun{line, {}};
    return PrivilegedRun{{}, PrivilegedError{1, line}};
  };
  // These agent-supplied keys must be overwritten by the grant's own roots, edit flag, expiry and
  // identities in the helper payload.
  Json reply = ask({{"token", elevatedEdit.token}, {"action", "copy"}, {"path", root + "/docs/note.txt"},
                    {"destination", root + "/copy.txt"},
                    // Keys the agent may not choose: the grant's values win.
                    {"roots", {"/"}}, {"edit", true}, {"expires", 9e9}, {"identities", {{"/", {1, 2}}}}});
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(readFile(root + "/copy.txt"), "hello");
  ASSERT_EQ(runner.commands.size(), 1u);
  const auto& command = runner.commands[0];
  EXPECT_EQ(command.argv[0], "/opt/Korvane/bin/Korvane");
  EXPECT_EQ(command.argv[1], "--privileged-op");
  // The payload travels as base64-encoded JSON in argv[2] and carries no token.
  auto payload = parse_json(*base64Decode(command.argv[2]));
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->contains("token"));
  EXPECT_EQ((*payload)["roots"], Json::array({root}));
  EXPECT_EQ((*payload)["edit"], true);
  EXPECT_EQ((*payload)["identities"], Json({{root, elevatedEdit.identities[root]}}));
  EXPECT_NEAR((*payload)["expires"].get<double>(),
              std::chrono::duration<double>(elevatedEdit.expires.time_since_epoch()).count(), 1e-3);
  EXPECT_EQ((*payload)["destination"], root + "/copy.txt");

  // A helper refusal travels back unchanged; a protected path never gets here.
  Json refused = ask({{"token", elevatedEdit.token}, {"action", "write_new"}, {"path", root + "/docs/note.txt"},
                      {"text", "x"}});
  // The helper's refusal of an existing file reaches the agent as its own error text.
  EXPECT_EQ(refused, (Json{{"error", "File exists"}, {"ok", false}}));
  // Cancellation and launch failures.
  runner.result = [](const HelperCommand&) -> BrokerResult<PrivilegedRun> {
    // A cancelled authorization gets its own message stating that nothing was performed.
    return PrivilegedRun{{}, PrivilegedError{kAuthorizationCancelled, {}}};
  };
  EXPECT_EQ(ask({{"token", elevatedEdit.token}, {"action", "stat"}, {"path", root}})["error"],
            "Administrator authorization was cancelled. No privileged file action was performed.");
  const auto lines = auditLines();
  // Copy succeeded, write_new and the cancelled stat failed; all three are audited as elevated.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["ok"], true);
  EXPECT_EQ(lines[1]["ok"], false);
  EXPECT_EQ(lines[2]["ok"], false);
  for (const auto& line : lines) EXPECT_EQ(line["elevated"], true);
}

}  // namespace
}  // namespace korvane
