/*
 * Tests the StateDirectory helpers, the Data-volume aliasing and the sqlite typed reads, using
 * temporary directories and in-memory databases. Each SudoOwner test runs either only as root or
 * only as an ordinary user and skips otherwise; SudoEnv sets both sudo variables for one test's
 * scope.
 */
#include "engine/cli/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

TEST(StateDir, ResolutionOrder) {
  EXPECT_EQ(resolve_state_dir("rel/dir", "/xdg", "/home/ana"), "rel/dir");
  EXPECT_EQ(resolve_state_dir({}, "/xdg", "/home/ana"), "/xdg/tessary");
  // An empty XDG_DATA_HOME still counts as set, and joining "" with "tessary" gives a relative
  // path.
  EXPECT_EQ(resolve_state_dir({}, "", "/home/ana"), "tessary");
  EXPECT_EQ(resolve_state_dir({}, nullptr, "/home/ana"),
            "/home/ana/.local/share/tessary");
  // A missing HOME falls back to ".".
  EXPECT_EQ(resolve_state_dir({}, nullptr, nullptr), "./.local/share/tessary");
}

TEST(StateDir, InitRefusesRootAndScanRootComparedByComponent) {
  // Each spelling reduces to the single component "/".
  for (const char* dir : {"/", "//", "/.", "/./"}) {
    auto r = init({dir, "/somewhere"});
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().text(), kNotScanRootMessage) << dir;
  }
  // A "." part and a trailing slash do not hide that the state directory is the scan root.
  auto same = init({"/tmp/x/./y/", "/tmp/x/y"});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(), kNotScanRootMessage);
}

TEST(StateDir, InitCreatesAncestorsAndForces0700) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/state";
  ASSERT_TRUE(init({dir, "/"}));
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(init({dir, "/"}));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::ofstream(tmp / "file") << "x";
  // mkdir reports EEXIST for the plain file, and the S_ISDIR check then fails.
  auto r = init({tmp / "file", "/"});
  ASSERT_FALSE(r);
}

TEST(StateDir, AtomicJsonReplacesWholeFileThroughTmpSibling) {
  TempDir tmp;
  const std::string target = tmp / "progress.json";
  ASSERT_TRUE(atomic_json(target, Json{{"state", "idle"}, {"entries", 3}}));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The expected text is compact, with keys in sorted order.
  EXPECT_EQ(text, R"({"entries":3,"state":"idle"})");
  // The rename consumed the sibling whose ".json" was swapped for ".tmp".
  EXPECT_FALSE(fs::exists(tmp / "progress.tmp"));
}

TEST(StateDir, SecondsSinceEpochClampsBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(seconds_since_epoch(system_clock::time_point(seconds(-5))), 0);
  EXPECT_EQ(seconds_since_epoch(system_clock::time_point(seconds(42))), 42);
}

TEST(Alias, StripsOnlyTheDataVolumePrefixFollowedBySlash) {
  EXPECT_EQ(alias("/System/Volumes/Data/Applications"), "/Applications");
  EXPECT_EQ(alias("/System/Volumes/Data"), "/System/Volumes/Data");
  EXPECT_EQ(alias("/System/Volumes/Data/"), "/");
  EXPECT_EQ(alias("/System/Volumes/DataX/y"), "/System/Volumes/DataX/y");
  // "Database" begins with the prefix but has no slash after it.
  EXPECT_EQ(alias("/System/Volumes/Database"), "/System/Volumes/Database");
}

TEST(Alias, ExpandDependsOnTheCatalogRoot) {
  TempDir tmp;
  // Each call recreates meta in the same file, so each connection is checked before the next call
  // replaces the record.
  auto catalog = [&](const char* record) {
    auto db = Database::open(tmp / "c.sqlite",
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db->exec("DROP TABLE IF EXISTS meta; CREATE TABLE meta(value TEXT)"));
    auto st = db->prepare("INSERT INTO meta VALUES(?1)");
    st->bind(1, std::string_view(record));
    EXPECT_TRUE(st->step());
    return std::move(*db);
  };
  auto data = catalog(R"({"root":"/System/Volumes/Data"})");
  EXPECT_EQ(expand_alias(data, "/Library"), "/System/Volumes/Data/Library");
  EXPECT_EQ(expand_alias(data, "/System/Volumes/Data/Library"),
            "/System/Volumes/Data/Library");
  // A relative path is never expanded, and neither is the empty path below.
  EXPECT_EQ(expand_alias(data, "Library"), "Library");
  EXPECT_EQ(expand_alias(data, ""), "");
  auto plain = catalog(R"({"root":"/"})");
  EXPECT_EQ(expand_alias(plain, "/Library"), "/Library");
  // A record that is not JSON leaves the path unchanged.
  auto broken = catalog("not json");
  EXPECT_EQ(expand_alias(broken, "/Library"), "/Library");
}

TEST(Catalog, MissingIndexIsTheNoIndexErrorWithCause) {
  TempDir tmp;
  auto db = open_catalog(tmp.path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, kNoIndexMessage);
  ASSERT_EQ(db.error().causes.size(), 1u);
  // Opening read-only must not leave an empty index behind.
  EXPECT_FALSE(fs::exists(tmp / kIndexFile));
}

TEST(Sqlite, TypedReadsFailOnNullAndNoRows) {
  auto db = Database::open(":memory:", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT NULL, 'x', 5");
  ASSERT_TRUE(st->step_row());
  // NULL is refused as an integer, and so is the text at index 1.
  EXPECT_FALSE(st->int64_at(0));
  EXPECT_FALSE(st->int64_at(1));
  EXPECT_EQ(*st->text_at(1), "x");
  EXPECT_EQ(*st->int64_at(2), 5);
  // WHERE 0 yields no rows, so step_row fails with kNoRows.
  auto none = db->prepare("SELECT 1 WHERE 0");
  auto r = none->step_row();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kNoRows);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// Sets SUDO_UID/SUDO_GID for one test and restores the environment after.
class SudoEnv {
 public:
  // Both variables are overwritten here and removed by the destructor.
  SudoEnv(const char* uid, const char* gid) {
    ::setenv("SUDO_UID", uid, 1);
    ::setenv("SUDO_GID", gid, 1);
  }
  ~SudoEnv() {
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
  }
};

TEST(SudoOwner, RootHandsCreatedStateToTheSudoUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;
  // A leading "+" on the UID is accepted, while "+" alone is rejected in the next test.
  SudoEnv env("+501", "20");
  const std::string dir = tmp / "state";
  ASSERT_TRUE(init({dir, "/"}));
  ASSERT_TRUE(atomic_json(dir + "/progress.json", Json::object()));
  for (const std::string& p : {dir, dir + "/progress.json"}) {
    struct stat st;
    // lstat reports the entry itself, not what a link points to.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 501u) << p;
    EXPECT_EQ(st.st_gid, 20u) << p;
  }
  // A symbolic link is refused rather than followed.
  fs::create_symlink(dir, tmp / "link");
  // O_NOFOLLOW makes the open inside sudo_owner fail on the link.
  EXPECT_FALSE(sudo_owner(tmp / "link"));
}

TEST(SudoOwner, MalformedIdsFailInit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;
  // Each value is rejected: not a number, empty, a bare sign, negative, one above UINT32_MAX, and
  // a leading space.
  for (const char* bad : {"abc", "", "+", "-1", "4294967296", " 1"}) {
    SudoEnv env(bad, "20");
    auto r = init({tmp / "state", "/"});
    ASSERT_FALSE(r) << bad;
    // The UID is parsed first, so its error is the one reported.
    EXPECT_TRUE(r.error().message.starts_with("Invalid SUDO_UID")) << bad;
  }
}

TEST(SudoOwner, OrdinaryUsersChangeNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "runs as an ordinary user only";
  SudoEnv env("abc", "abc");
  // A non-root run returns before reading the variables or touching the path, so a garbage UID and
  // a missing file still succeed.
  EXPECT_TRUE(sudo_owner("/nonexistent"));
}

}  // namespace
}  // namespace korvane
