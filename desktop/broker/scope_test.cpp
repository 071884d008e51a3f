/*
 * Checks the scope policy and the grant store against tables of paths and their expected refusal
 * texts. The path tables include Linux entries, so they expect the Linux additions to the shared
 * tables. Filesystem cases build real folders, links and files in a TempDir. The grant-store
 * fixture gives the store a clock that reads the member now, so tests move time by changing it.
 */
#include "desktop/broker/scope.h"

#include <gtest/gtest.h>

#include <regex>

#include "desktop/broker/grants.h"
#include "desktop/broker/test_support.h"

namespace korvane {
namespace {

using testing::TempDir;

TEST(GuardProtected, TableOfPaths) {
  // An empty expected text means the path is allowed.
  const std::string kOk;
  const std::string kSystem(scope_text::kProtectedPath);
  const std::string kCredential(scope_text::kCredentialPath);
  const struct {
    std::string path, expected;
  } cases[] = {
      {"/private/var/db/example", kSystem},
      {"/LIBRARY/Preferences", kSystem},
      {"/System/Volumes/Data/Users/x/.ssh/id", kCredential},
      {"/dev", kSystem},
      {"/devices/x", kOk},  // component match, not a bare prefix
      {"/Users/example/.SSH/id", kCredential},
      {"/Users/example/project/.env.local", kCredential},
      {"/Users/example/.env", kCredential},
      {"/Users/example/.environment", kOk},
      {"/Users/example/my.ssh", kOk},
      {"/Users/example/gitlab/.git/config", kCredential},
      {"/Users/example/gitlab", kOk},
      {"/Users/example/Chrome/Login Data", kCredential},
      {"/Users/example/Tokens.JSON", kCredential},
      {"/Users/example/.hermes/workstation-control", kCredential},
      // Linux system trees.
      {"/proc/1/environ", kSystem},
      {"/sys", kSystem},
      {"/boot/vmlinuz", kSystem},
      {"/root/notes", kSystem},
      {"/var/lib/dpkg", kSystem},
      {"/var/spool/cron", kSystem},
      {"/lib64/ld.so", kSystem},
      {"/library-notes", kOk},
      {"/var/tmp/project", kOk},
      {"/home/example/project", kOk},
  };
  for (const auto& c : cases) {
    auto result = guardProtected(c.path);
    EXPECT_EQ(result ? "" : result.error().description, c.expected) << c.path;
  }
}

TEST(AccessPath, FoldsOnlyTheUsersAlias) {
  EXPECT_EQ(accessPath("/System/Volumes/Data/Users/example/file"), "/Users/example/file");
  EXPECT_EQ(accessPath("/System/Volumes/Data/Users"), "/Users");
  EXPECT_EQ(accessPath("/System/Volumes/Data/Usersx"), "/System/Volumes/Data/Usersx");
  EXPECT_EQ(accessPath("/System/Volumes/Data/Applications"),
            "/System/Volumes/Data/Applications");
  EXPECT_EQ(accessPath("/tmp/a"), "/tmp/a");
}

TEST(NormalizeRoot, RefusalsByTable) {
  const std::string kWhole(scope_text::kWholeTree);
  const std::string kScope(scope_text::kProtectedScope);
  const struct {
    std::string root, expected;
  } cases[] = {
      {"/", kWhole},
      {"/Users", kWhole},
      {"/System/Volumes/Data", kWhole},
      {"/System/Volumes/Data/Users", kWhole},  // folded first
      {"/home", kWhole},
      {"/var", kWhole},
      {"/tmp/..", kWhole},
      {"/Library/Caches", kScope},
      {"/usr/local", kScope},
      {"/etc/ssl", kScope},
      {"/Volumes", std::string(scope_text::kBareName)},
      {"/etc", std::string(scope_text::kBareName)},
      {"/var/lib/apt", std::string(scope_text::kProtectedPath)},
      {"/proc/self", std::string(scope_text::kProtectedPath)},
      {"/run", std::string(scope_text::kProtectedPath)},
      {"/Volumes/missing-drive", std::string(scope_text::kUnavailable)},
  };
  for (const auto& c : cases) {
    auto result = normalizeRoot(c.root);
    // The message dereferences result but is built only when the assertion fails, that is, when
    // the root was unexpectedly accepted.
    ASSERT_FALSE(result) << c.root << " -> " << *result;
    EXPECT_EQ(result.error().description, c.expected) << c.root;
  }
}

TEST(NormalizeRoot, ResolvesLinksAndDotsAndChecksTheFolder) {
  TempDir t;
  testing::fs::create_directories(t / "data/project");
  testing::fs::create_directory_symlink(t / "data/project", t / "link");
  testing::writeFile(t / "data/file", "x");
  testing::fs::create_directories(t / "data/.ssh");
  // Expected values use the canonical temp path, since normalizeRoot also resolves any link above
  // the TempDir.
  const std::string real = testing::fs::canonical(t.path()).string();

  EXPECT_EQ(normalizeRoot(t / "link").value_or("?"), real + "/data/project");
  // Dots, a detour through ".." and a trailing slash all reduce to the same folder.
  EXPECT_EQ(normalizeRoot(t / "data/./project/../project/").value_or("?"),
            real + "/data/project");
  EXPECT_EQ(normalizeRoot(t / "data/file").error().description, scope_text::kUnavailable);
  EXPECT_EQ(normalizeRoot(t / "data/missing").error().description, scope_text::kUnavailable);
  // The folder exists and is a directory, so the credential component is what refuses it.
  EXPECT_EQ(normalizeRoot(t / "data/.ssh").error().description, scope_text::kCredentialPath);
}

class GrantStoreTest : public ::testing::Test {
 protected:
  // A fixed start time; tests add to now to move the store's clock.
  SystemTime now = SystemTime(std::chrono::seconds(1'800'000'000));
  // Members initialise in declaration order, so now exists before the store reads it, and t exists
  // before a and b are built from it.
  GrantStore store{[this] { return now; }};
  TempDir t;
  std::string a = t / "a", b = t / "b";
  void SetUp() override {
    testing::fs::create_directory(a);
    testing::fs::create_directory(b);
  }
};

TEST_F(GrantStoreTest, AddChecksInOrderAndRegistersNothingOnFailure) {
  // Acknowledgment is checked first; otherwise "/" would fail the scope tables instead.
  EXPECT_EQ(store.add({"/"}, false, false, false).error().description,
            "Risk acknowledgment is required");
  std::vector<std::string> nine(9, "/nonexistent-root");
  // Nine roots fail the count check before any root is examined, even though none exists.
  EXPECT_EQ(store.add(nine, false, false, true).error().description,
            "Select one to eight specific folders");
  EXPECT_EQ(store.add({}, false, false, true).error().description,
            "Select one to eight specific folders");
  // The first root is valid, yet the refused second one still leaves the store empty.
  EXPECT_EQ(store.add({a, "/usr/local"}, false, false, true).error().description,
            scope_text::kProtectedScope);
  EXPECT_TRUE(store.all().empty());
}

TEST_F(GrantStoreTest, IssuedGrantCarriesTokenRootsAndIdentities) {
  // The duplicate a stays in roots but shares one identity entry, giving three roots and two
  // identities.
  auto grant = store.add({a, b, a}, true, false, true);
  ASSERT_TRUE(grant) << grant.error().description;
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  // Two 36-character upper-case version-4 UUIDs, which must differ from each other.
  EXPECT_EQ(grant->token.size(), 72u);
  EXPECT_TRUE(std::regex_match(grant->token.substr(0, 36), uuid)) << grant->token;
  EXPECT_TRUE(std::regex_match(grant->token.substr(36), uuid)) << grant->token;
  EXPECT_NE(grant->token.substr(0, 36), grant->token.substr(36));
  EXPECT_EQ(grant->roots.size(), 3u);
  EXPECT_EQ(grant->identities.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::lstat(grant->roots[0].c_str(), &st), 0);
  // A root's identity is its device and inode, as reported by lstat.
  EXPECT_EQ(grant->identities[grant->roots[0]],
            (std::vector<std::uint64_t>{static_cast<std::uint64_t>(st.st_dev), st.st_ino}));
  EXPECT_TRUE(grant->edit);
  EXPECT_EQ(store.get(grant->token)->roots, grant->roots);
}

TEST_F(GrantStoreTest, MinutesAreClampedAndExpiryIsStrict) {
  const struct {
    std::int64_t minutes, expected;
  } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {30, 30}, {60, 60}, {600, 60}};
  for (const auto& c : cases) {
    auto grant = store.add({a}, false, false, true, c.minutes);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->expires - now, std::chrono::minutes(c.expected)) << c.minutes;
  }
  auto shortGrant = store.add({a}, false, false, true, 1);
  auto longGrant = store.add({b}, false, false, true, 45);
  // The four one-minute grants (from 0, -5 and 1, plus shortGrant) expire here, because get
  // refuses a grant whose expiry equals now.
  now += std::chrono::minutes(1);  // exactly at expiry: no longer usable
  EXPECT_EQ(store.get(shortGrant->token).error().description, kGrantUnusable);
  EXPECT_TRUE(store.get(longGrant->token));
  auto active = store.all();
  // all() returns only unexpired grants, sorted by expiry in ascending order.
  ASSERT_EQ(active.size(), 4u);  // the 30, 60, 60 and 45 minute grants
  for (std::size_t i = 1; i < active.size(); ++i)
    EXPECT_LE(active[i - 1].expires, active[i].expires);
  // After revokeAll, even the unexpired 45-minute grant is unusable.
  store.revokeAll();
  EXPECT_EQ(store.get(longGrant->token).error().description, kGrantUnusable);
  EXPECT_TRUE(store.all().empty());
}

}  // namespace
}  // namespace korvane
