/*
 * Runs walk() over temporary trees into a MemorySink that keeps every row, then checks row
 * contents, directory roll-ups, storage order, report counts, error examples, clock-driven
 * progress and heartbeats, and sink failures. run_walk supplies the setup and a fixed wall clock,
 * so each test gives only its tree and the hooks it needs.
 */
#include "engine/scan/walk.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/scan/scan_test_helpers.h"

namespace korvane {
namespace {

using testing::TempDir;
using testing::make_dirs;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Row {
  std::string path, parent, name, kind;
  std::uint64_t logical, allocated, files, dev, inode, nlink;
  std::string category, risk;
};

// Keeps every row; can be told to fail some of them.
class MemorySink : public EntrySink {
 public:
  // failures_seen grows only for rows of fail_kind, so fail_after 2 with "file" stores the first
  // file row and fails the second; fail_after 1 fails every row of that kind.
  Status add(const EntryRow& r) override {
    if (fail_kind == r.kind && ++failures_seen >= fail_after)
      return fail("disk I/O error");
    rows.push_back({std::string(r.path), std::string(r.parent),
                    std::string(r.name), std::string(r.kind), r.logical,
                    r.allocated, r.files, r.dev, r.inode, r.nlink,
                    std::string(r.category), std::string(r.risk)});
    // Indices in by_path record arrival order, which the tests compare to check that a directory
    // row follows its contents.
    by_path[rows.back().path] = rows.size() - 1;
    return {};
  }
  const Row& at(const std::string& path) const {
    // An absent path yields this all-zero row, so a lookup of a missing path fails its comparisons
    // instead of throwing.
    static const Row missing{};
    auto it = by_path.find(path);
    return it == by_path.end() ? missing : rows[it->second];
  }
  bool has(const std::string& path) const { return by_path.count(path) > 0; }

  std::vector<Row> rows;
  std::map<std::string, std::size_t> by_path;
  std::string fail_kind;
  int fail_after = 1, failures_seen = 0;
};

Result<WalkReport> run_walk(const std::string& root, EntrySink& sink,
                            const std::string& state = "/nonexistent/state",
                            WalkHooks hooks = {}) {
  WalkSetup setup;
  setup.root = root;
  setup.state_dir = state;
  // The start is read from the hook clock, so a clock that advances on each call spends one
  // reading here before walk() runs.
  setup.start = hooks.monotonic();
  if (!hooks.wall) hooks.wall = [] { return std::int64_t{1700000000}; };
  return walk(setup, sink, hooks);
}

std::uint64_t blocks_of(const std::string& path) {
  struct stat st;
  ::lstat(path.c_str(), &st);
  // st_blocks is in 512-byte units; multiplied out it matches the walk's allocated bytes for one
  // file.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST(Walk, TotalsRollUpAndHardLinksCountOnce) {
  TempDir t;
  make_dirs(t / "a/b");
  make_dirs(t / "c");
  write_file(t / "a/b/c.bin", 1000);
  write_file(t / "a/shared", 5000);
  fs::create_hard_link(t / "a/shared", t / "c/shared2");
  fs::create_hard_link(t / "a/shared", t / "a/b/shared3");
  fs::create_symlink(t / "a/shared", t / "c/link");
  make_dirs(t / "empty");

  MemorySink sink;
  auto r = run_walk(t.path(), sink);
  ASSERT_TRUE(r) << r.error().text();

  const auto cbin = blocks_of(t / "a/b/c.bin");
  const auto shared = blocks_of(t / "a/shared");
  EXPECT_EQ(sink.at(t / "a/b/c.bin").logical, 1000u);
  EXPECT_EQ(sink.at(t / "a/b/c.bin").allocated, cbin);
  EXPECT_EQ(sink.at(t / "a/b/c.bin").parent, t / "a/b");
  EXPECT_EQ(sink.at(t / "a/b/c.bin").name, "c.bin");

  // Exactly one of the three links carries the sizes.
  std::uint64_t counted = 0;
  for (auto p : {"a/shared", "c/shared2", "a/b/shared3"}) {
    const Row& row = sink.at(t / p);
    EXPECT_EQ(row.kind, "file");
    EXPECT_EQ(row.nlink, 3u);
    counted += row.files;
    if (row.files == 0) {
      EXPECT_EQ(row.logical + row.allocated, 0u) << p;
    }
  }
  EXPECT_EQ(counted, 1u);

  const Row& root = sink.at(t.path());
  EXPECT_EQ(root.kind, "directory");
  // c.bin's 1000 plus the shared inode's 5000, counted once, gives 6000; the aliases and the
  // symlink add nothing, leaving 2 files.
  EXPECT_EQ(root.logical, 6000u);
  EXPECT_EQ(root.allocated, cbin + shared);
  EXPECT_EQ(root.files, 2u);
  EXPECT_EQ(root.parent, fs::path(t.path()).parent_path().string());
  EXPECT_EQ(root.name, fs::path(t.path()).filename().string());
  // Every directory row is the sum of the file rows below it.
  for (const Row& dir : sink.rows) {
    if (dir.kind != "directory") continue;
    std::uint64_t logical = 0, files = 0;
    for (const Row& f : sink.rows)
      if (f.kind != "directory" && f.path.starts_with(dir.path + "/")) {
        logical += f.logical;
        files += f.files;
      }
    EXPECT_EQ(dir.logical, logical) << dir.path;
    EXPECT_EQ(dir.files, files) << dir.path;
  }
  // Directory rows come after everything below them.
  EXPECT_LT(sink.by_path[t / "a/b/c.bin"], sink.by_path[t / "a/b"]);
  EXPECT_LT(sink.by_path[t / "a/b"], sink.by_path[t / "a"]);
  EXPECT_EQ(sink.rows.back().path, t.path());

  const Row& link = sink.at(t / "c/link");
  EXPECT_EQ(link.kind, "symlink");
  EXPECT_EQ(link.logical + link.allocated + link.files, 0u);
  EXPECT_EQ(sink.at(t / "empty").files, 0u);

  // Four regular files are met (c.bin and the three names of shared), two being aliases; rows
  // counts the five non-directory rows, the symlink included.
  EXPECT_EQ(r->counts.files, 4u);
  EXPECT_EQ(r->counts.hardlink_aliases, 2u);
  EXPECT_EQ(r->counts.symlinks, 1u);
  EXPECT_EQ(r->counts.directories, 5u);  // root, a, a/b, c, empty
  EXPECT_EQ(r->counts.rows, 5u);
  EXPECT_EQ(r->counts.logical_bytes, 6000u);
  EXPECT_EQ(r->counts.errors, 0u);
  ASSERT_EQ(r->categories.size(), 1u);
  EXPECT_EQ(r->categories[0].name, "Projects & other");
  EXPECT_EQ(r->categories[0].totals.files, 2u);
}

TEST(Walk, StateDirectoryAndNonUtf8PathsAreLeftOut) {
  TempDir t;
  make_dirs(t / "state/inner");
  write_file(t / "state/inner/index", 10);
  write_file(t / "ok.txt", 1);
  // 44 bad file names and one bad directory with content: 45 errors.
  for (int i = 0; i < 44; ++i)
    write_file(t / ("bad\xff" + std::to_string(i)), 1);
  make_dirs(t / "dir\xfe");
  write_file(t / "dir\xfe/hidden", 1);

  MemorySink sink;
  auto r = run_walk(t.path(), sink, t / "state");
  ASSERT_TRUE(r);
  EXPECT_FALSE(sink.has(t / "state"));
  EXPECT_FALSE(sink.has(t / "state/inner/index"));
  EXPECT_TRUE(sink.has(t / "ok.txt"));
  EXPECT_EQ(sink.rows.size(), 2u);  // ok.txt and the root
  // Each of the 44 bad file names is one error; the bad directory is one more and its contents are
  // never reached, so the total is 45.
  EXPECT_EQ(r->counts.errors, 45u);
  ASSERT_EQ(r->error_examples.size(), kMaxErrorExamples);
  const std::string dir_example =
      "Non-UTF8 path omitted: " + t.path() + "/dir\xEF\xBF\xBD";
  const std::string file_example =
      "Non-UTF8 path omitted: " + t.path() + "/bad\xEF\xBF\xBD";
  for (const auto& e : r->error_examples)
    EXPECT_TRUE(e == dir_example || e.starts_with(file_example)) << e;
}

TEST(Walk, ProgressAndHeartbeatsFollowTheClock) {
  TempDir t;
  make_dirs(t / "d");
  for (int i = 0; i < 5; ++i) write_file(t / ("d/f" + std::to_string(i)), 1);

  // Each clock reading is one second later than the one before.
  auto tick = std::make_shared<WalkHooks::Clock::time_point>();
  WalkHooks hooks;
  // The shared pointer lets every copy of this function, made when hooks is passed by value to
  // run_walk, advance the same time point.
  hooks.monotonic = [tick] { return *tick += 1s; };
  int beats = 0;
  hooks.heartbeat = [&] { ++beats; };
  std::vector<std::pair<std::uint64_t, std::string>> writes;
  hooks.write_progress = [&](const WalkProgress& p) {
    writes.emplace_back(p.counts.rows, std::string(p.path));
    EXPECT_GE(p.elapsed_seconds, 1.0);
    return Status{};
  };
  MemorySink sink;
  auto r = run_walk(t.path(), sink, "/nonexistent", hooks);
  ASSERT_TRUE(r);
  EXPECT_GT(beats, 5);
  // Two clock readings per row (heartbeat, progress): every 2 s passes.
  ASSERT_EQ(writes.size(), 5u);
  // The last write follows the fifth and last file row, so it sees rows 5 and that file's path.
  EXPECT_EQ(writes.back().first, 5u);
  EXPECT_TRUE(writes.back().second.starts_with(t / "d/f"));
  EXPECT_GT(r->duration_seconds, 10.0);

  // A slow clock writes no progress and sends no heartbeat.
  hooks.monotonic = [] { return WalkHooks::Clock::time_point{}; };
  // The start and every reading are the same time point, so elapsed time stays zero and no
  // interval ever passes.
  beats = 0;
  writes.clear();
  MemorySink again;
  ASSERT_TRUE(run_walk(t.path(), again, "/nonexistent", hooks));
  EXPECT_EQ(beats, 0);
  EXPECT_TRUE(writes.empty());
}

TEST(Walk, StoreFailures) {
  TempDir t;
  make_dirs(t / "d");
  for (int i = 0; i < 3; ++i) write_file(t / ("d/f" + std::to_string(i)), 1);

  MemorySink files_fail;
  files_fail.fail_kind = "file";
  files_fail.fail_after = 2;
  auto r = run_walk(t.path(), files_fail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk I/O error");

  // A directory row that cannot be stored is an error, not an abort.
  MemorySink dirs_fail;
  dirs_fail.fail_kind = "directory";
  auto ok = run_walk(t.path(), dirs_fail);
  ASSERT_TRUE(ok);
  // The two directory rows, d and the root, each fail; both failures are counted and kept as
  // examples, while the three file rows are still stored.
  EXPECT_EQ(ok->counts.errors, 2u);
  EXPECT_EQ(ok->error_examples,
            (std::vector<std::string>{"disk I/O error", "disk I/O error"}));
  EXPECT_EQ(dirs_fail.rows.size(), 3u);
}

}  // namespace
}  // namespace korvane
