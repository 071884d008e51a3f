/*
 * Tests plan() against a real temporary tree. indexed() builds the catalog row a scan would write
 * from the path's current lstat. write_catalog stores it in a separate temporary state directory,
 * and plan() is compared with the disk. Changing one row field, or the tree after indexing,
 * exercises the metadata match, the git-root and manifest search windows, link handling, error
 * texts and the Data-volume mapping. clues() indexes only its target, then returns the ownership
 * clues.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/cli/state.h"
#include "engine/query/query.h"
#include "engine/query/test_catalog.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::Row;

// Parents are created first. Each call replaces the whole content, so calling again changes the
// size.
void touch(const std::string& path, const std::string& text = "") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The catalog row a scan would have written for `path` just now.
Row indexed(const std::string& path, std::int64_t allocated = 4096) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  const char* kind = S_ISDIR(st.st_mode)   ? "directory"
                     : S_ISREG(st.st_mode) ? "file"
                     : S_ISLNK(st.st_mode) ? "symlink"
                                           : "special";
  Row r = testing::row(path, kind, allocated,
                       S_ISREG(st.st_mode) ? st.st_size : 0);
  r.dev = static_cast<std::int64_t>(st.st_dev);
  r.inode = static_cast<std::int64_t>(st.st_ino);
  r.mtime = st.st_mtim.tv_sec;
  return r;
}

class PlanTest : public ::testing::Test {
 protected:
  // Indexes `paths` and returns the dossier of `target`.
  Result<Json> dossier(const std::vector<std::string>& paths,
                       const std::string& target) {
    std::vector<Row> rows;
    for (const auto& p : paths) rows.push_back(indexed(p));
    testing::write_catalog(state.path(), rows);
    return plan(testing::context(state.path()), target);
  }
  // On failure it records the error and returns null JSON, so the test shows both the message and
  // the mismatch.
  Json clues(const std::string& target) {
    auto d = dossier({target}, target);
    EXPECT_TRUE(d) << target << ": " << (d ? "" : d.error().text());
    return d ? (*d)["ownership_clues"] : Json();
  }
  testing::TempDir state;
  testing::TempDir tree;
};

// The row's risk is "keep", but the expected dossier has risk "review" and category Dependencies,
// showing the catalog's risk is ignored.
TEST_F(PlanTest, FixedFieldsIdentityAndClassification) {
  const std::string file = tree.path() + "/work/node_modules/report.txt";
  touch(file, "hello");
  Row r = indexed(file, 12345);
  r.risk = "keep";  // the dossier classifies afresh
  testing::write_catalog(state.path(), {r});
  // created must lie between two now() calls; it is then zeroed so the rest compares exactly.
  const std::int64_t before = now();
  auto d = plan(testing::context(state.path()), file);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_LE(before, (*d)["created"].get<std::int64_t>());
  EXPECT_LE((*d)["created"].get<std::int64_t>(), now());
  (*d)["created"] = 0;
  EXPECT_EQ(*d, (Json{
      {"action", "review_only"},
      {"approval_required", true},
      {"category", "Dependencies"},
      {"checks",
       {"Identify owner and active processes / services using this tree",
        "Inspect Git tracked, untracked AND ignored contents; preserve unique outputs",
        "Run dependency/model guards and check .keep-deps markers",
        "Verify a restorable copy and explicit approval for the exact targets",
        "Revalidate every descendant and symlink boundary immediately before any cleanup",
        "Measure actual filesystem free bytes before and after; do not trust summed allocation"}},
      {"created", 0},
      {"descendants_revalidated", false},
      {"execution_supported", false},
      {"guaranteed_reclaim_bytes", nullptr},
      {"identity", {{"device", r.dev}, {"inode", r.inode}, {"mtime", r.mtime}}},
      {"indexed_metadata_matches", true},
      {"notice", "This plan grants no deletion authority and contains no "
                 "executable delete command."},
      {"ownership_clues", {{"git_cleanliness_verified", false},
                           {"live_usage_verified", false},
                           {"manifests", Json::array()},
                           {"nearest_git_root", nullptr}}},
      {"path", file},
      {"physical_data_bytes", nullptr},
      {"reason", "Check active services, lockfiles and restoration cost; use "
                 "your dependency guard."},
      {"referenced_file_blocks_bytes", 12345},
      {"risk", "review"},
      {"schema_version", 1}}));
}

TEST_F(PlanTest, MetadataMatchRule) {
  const std::string file = tree.path() + "/f.bin";
  const std::string dir = tree.path() + "/d";
  touch(file, "12345");
  fs::create_directory(dir);
  const struct {
    const char* name;
    const std::string* path;
    std::int64_t Row::*field;
    std::int64_t change;
    bool matches;
  } cases[] = {
      {"file unchanged", &file, &Row::logical, 0, true},
      {"file size differs", &file, &Row::logical, 1, false},
      {"file mtime differs", &file, &Row::mtime, -1, false},
      {"file inode differs", &file, &Row::inode, 1, false},
      {"file device differs", &file, &Row::dev, 1, false},
      {"directory size not compared", &dir, &Row::logical, 777, true},
      {"directory mtime differs", &dir, &Row::mtime, 1, false},
      {"directory inode differs", &dir, &Row::inode, 1, false},
  };
  // Each case shifts one field of a fresh row by `change`. A directory with logical off by 777
  // still matches, because size is compared only for files.
  for (const auto& c : cases) {
    Row r = indexed(*c.path);
    r.*c.field += c.change;
    testing::write_catalog(state.path(), {r});
    auto d = plan(testing::context(state.path()), *c.path);
    ASSERT_TRUE(d) << c.name << ": " << d.error().text();
    EXPECT_EQ((*d)["indexed_metadata_matches"], c.matches) << c.name;
    // The indexed roll-up is reported whatever changed.
    EXPECT_EQ((*d)["referenced_file_blocks_bytes"], 4096) << c.name;
  }
}

// Rewriting 3 bytes as 6 and restoring the old times leaves device, inode and mtime equal. Only
// the size comparison can catch the change, and identity still shows the restored mtime.
TEST_F(PlanTest, FileGrownWithTheSameModificationTime) {
  const std::string file = tree.path() + "/grows.log";
  touch(file, "abc");
  Row r = indexed(file);
  testing::write_catalog(state.path(), {r});
  struct stat st;
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  touch(file, "abcdef");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  auto d = plan(testing::context(state.path()), file);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)["indexed_metadata_matches"], false);
  EXPECT_EQ((*d)["identity"]["mtime"], r.mtime);
}

TEST_F(PlanTest, NearestGitRoot) {
  const std::string repo = tree.path() + "/repo";
  const std::string deep = repo + "/src/a/b/c";
  touch(deep + "/main.rs");
  const struct {
    const char* name;
    void (*mark)(const std::string& repo);
  } markers[] = {
      {".git directory", [](const std::string& r) { fs::create_directory(r + "/.git"); }},
      {".git file", [](const std::string& r) { touch(r + "/.git", "gitdir: /elsewhere\n"); }},
      {".git dangling link",
       [](const std::string& r) { fs::create_symlink("/nonexistent", r + "/.git"); }},
  };
  // Each marker kind counts, because an entry only needs to exist and is never followed.
  for (const auto& m : markers) {
    fs::remove_all(repo + "/.git");
    m.mark(repo);
    // A file starts at its parent, a directory at itself.
    EXPECT_EQ(clues(deep + "/main.rs")["nearest_git_root"], repo) << m.name;
    EXPECT_EQ(clues(deep)["nearest_git_root"], repo) << m.name;
    EXPECT_EQ(clues(repo)["nearest_git_root"], repo) << m.name;
  }
  // The nearest marker wins; none at all is null.
  fs::create_directory(repo + "/src/a/.git");
  // The marker in src/a is nearer to deep than repo's, so the outward scan finds it first.
  EXPECT_EQ(clues(deep)["nearest_git_root"], repo + "/src/a");
  fs::remove_all(repo + "/src/a/.git");
  fs::remove_all(repo + "/.git");
  EXPECT_EQ(clues(deep)["nearest_git_root"], nullptr);
}

TEST_F(PlanTest, GitRootSearchStopsAfterSixtyFourDirectories) {
  const std::string repo = tree.path() + "/r";
  std::string dir = repo;
  std::vector<std::string> levels = {repo};
  // levels[i] is repo plus i "/d" components, so levels[64] lies 64 below repo.
  for (int i = 1; i <= 64; ++i) levels.push_back(dir += "/d");
  fs::create_directories(dir);
  fs::create_directory(repo + "/.git");
  // 63 levels below: the 64th directory examined is the root.
  EXPECT_EQ(clues(levels[63])["nearest_git_root"], repo);
  // From levels[64], the 64 nearest directories are levels[64] down to levels[1], so repo is
  // dropped.
  EXPECT_EQ(clues(levels[64])["nearest_git_root"], nullptr);
  // A file at the depth of levels[64] starts at its parent, 63 levels below.
  touch(levels[63] + "/f");
  EXPECT_EQ(clues(levels[63] + "/f")["nearest_git_root"], repo);
  touch(levels[64] + "/f");
  // This file's parent is levels[64], giving the same window as for levels[64] itself, without
  // repo.
  EXPECT_EQ(clues(levels[64] + "/f")["nearest_git_root"], nullptr);
}

// Expected order: l8's three names in kManifestNames order (Cargo.toml, package.json, go.mod),
// then l7's two, then l1's. ws would be the ninth directory from l8 and is outside the window of
// eight.
TEST_F(PlanTest, ManifestsNearestFirstInNameOrderWithinEightDirectories) {
  // ws/l1/.../l8: a manifest in l1 is 7 directories above l8, one in ws 8.
  const std::string ws = tree.path() + "/ws";
  std::string l8 = ws;
  for (int i = 1; i <= 8; ++i) l8 += "/l" + std::to_string(i);
  fs::create_directories(l8);
  const std::string l1 = ws + "/l1", l7 = l8.substr(0, l8.rfind('/'));
  for (const char* name : {"go.mod", "package.json", "Cargo.toml"}) touch(l8 + "/" + name);
  touch(l7 + "/Cargo.toml");
  touch(l1 + "/pyproject.toml");
  touch(ws + "/go.mod");
  fs::create_directory(l7 + "/package.json");  // any kind of entry counts
  touch(l8 + "/main.c");
  const Json want = {l8 + "/Cargo.toml", l8 + "/package.json", l8 + "/go.mod",
                     l7 + "/Cargo.toml", l7 + "/package.json", l1 + "/pyproject.toml"};
  EXPECT_EQ(clues(l8)["manifests"], want);
  // For a file the walk starts at its parent l8, so the same eight directories give the same list.
  EXPECT_EQ(clues(l8 + "/main.c")["manifests"], want);
  // From l7 the window reaches ws.
  EXPECT_EQ(clues(l7)["manifests"].back(), ws + "/go.mod");
}

TEST_F(PlanTest, LinksAreNeverFollowed) {
  const std::string real = tree.path() + "/real";
  fs::create_directories(real + "/.git");
  touch(real + "/package.json");
  touch(real + "/inner/file");
  const std::string link = tree.path() + "/link";
  fs::create_symlink(real, link);

  // A link as the target: its own identity, clues from its parent.
  auto d = dossier({link}, link);
  ASSERT_TRUE(d) << d.error().text();
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_EQ((*d)["identity"]["inode"], static_cast<std::int64_t>(st.st_ino));
  EXPECT_EQ((*d)["indexed_metadata_matches"], true);
  EXPECT_EQ((*d)["ownership_clues"]["nearest_git_root"], nullptr);
  EXPECT_EQ((*d)["ownership_clues"]["manifests"], Json::array());

  // A directory on the way replaced by a link: the indexed path is gone.
  const std::string inside = real + "/inner/file";
  // The row is indexed from the real file but filed under a path through the link. The walk
  // refuses the link component, so plan() reports the gone message with one cause.
  Row r = indexed(inside);
  r.path = link + "/inner/file";
  testing::write_catalog(state.path(), {r});
  auto gone = plan(testing::context(state.path()), r.path);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Path no longer exists; refresh the index");
  EXPECT_EQ(gone.error().causes.size(), 1u);
}

// Three failures: a deleted file gives the gone message plus the system text, an unindexed path
// gives the catalog lookup error before any walk, and an empty state directory gives the
// missing-index message.
TEST_F(PlanTest, Errors) {
  const std::string file = tree.path() + "/was-here";
  touch(file);
  testing::write_catalog(state.path(), {indexed(file)});
  ::unlink(file.c_str());
  auto gone = plan(testing::context(state.path()), file);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(),
            "Path no longer exists; refresh the index: No such file or directory");

  auto missing = plan(testing::context(state.path()), tree.path() + "/never-indexed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Query returned no rows");

  testing::TempDir empty;
  auto no_index = plan(testing::context(empty.path()), file);
  ASSERT_FALSE(no_index);
  EXPECT_EQ(no_index.error().message, "No completed index yet. Run tessary scan first.");
}

TEST_F(PlanTest, TypedPathsMapOntoTheDataVolume) {
  // The mapped path is what gets looked up (and, absent here, revalidated).
  Row r = testing::row("/System/Volumes/Data/Users/ann/Projects", "directory", 1);
  // Under the Data-volume root both typed forms reach the prefixed row. That row is not on disk,
  // so the lookup succeeds and the walk fails.
  testing::write_catalog(state.path(), {r}, "/System/Volumes/Data");
  for (const char* typed : {"/Users/ann/Projects", "/System/Volumes/Data/Users/ann/Projects"}) {
    auto d = plan(testing::context(state.path()), typed);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "Path no longer exists; refresh the index") << typed;
  }
  // Under root "/" the typed path is kept as is and is not the stored path, so the lookup itself
  // fails.
  testing::write_catalog(state.path(), {r}, "/");
  auto d = plan(testing::context(state.path()), "/Users/ann/Projects");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "Query returned no rows");
}

TEST_F(PlanTest, NullColumnFails) {
  const std::string file = tree.path() + "/f";
  touch(file);
  testing::write_catalog(state.path(), {indexed(file)});
  {
    Database db = testing::open_catalog_rw(state.path());
    // A NULL inode fails in read_indexed's integer read, before any walk.
    ASSERT_TRUE(db.exec("UPDATE entries SET inode=NULL"));
  }
  auto d = plan(testing::context(state.path()), file);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text().find("Invalid column type Null"), std::string::npos);
}

}  // namespace
}  // namespace korvane
