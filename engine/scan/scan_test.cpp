/*
 * Exercises scan() end to end on temporary trees: the published catalog and its stored record, the
 * progress file and history database left in the state directory, the refusals when the root or
 * state directory is wrong or the lock is held, and the stall watchdog's exit code 124. One test
 * drives Catalog directly to pin down when it commits. The read-ahead tests scan the same tree
 * twice, once with read_ahead off and once on, into two state directories. They require
 * row-for-row identical catalogs and records that differ only in times and the excluded list.
 */
#include "engine/scan/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/fd.h"
#include "engine/cli/sqlite.h"
#include "engine/cli/state.h"
#include "engine/scan/catalog.h"
#include "engine/scan/scan_test_helpers.h"

namespace korvane {
namespace {

using testing::TempDir;
using testing::make_dirs;
using testing::write_file;
using namespace std::chrono_literals;

// The user and group id the read-ahead test switches to, so that permission bits apply to the
// scan.
constexpr uid_t NOBODY_ID = 65534;

// Runs a query expected to yield a row and returns that row's first column as an integer; a failed
// prepare or an empty result is reported as a test failure tagged with the SQL.
std::int64_t count(Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << sql;
  EXPECT_TRUE(st->step_row()) << sql;
  return st->column_int64(0);
}

// Reads a whole file and parses it as JSON; text that does not parse gives a default Json, so the
// comparison that follows fails rather than the test crashing.
Json read_json(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto v = parse_json(text.str());
  return v ? *v : Json();
}

// Each test gets state directory <tmp>/data and scan root <tmp>/root; only the root is created
// here, so scan() must create the state directory itself.
class ScanTest : public ::testing::Test {
 protected:
  TempDir t;
  EngineContext ctx{t / "data", t / "root"};
  void SetUp() override { make_dirs(ctx.root); }
};

// An empty root still yields the root's own directory row, so directories is 1 and the catalog
// holds exactly one entry.
TEST_F(ScanTest, EmptyRootPublishesOneRowCatalog) {
  auto r = scan(ctx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["directories"], 1);
  EXPECT_EQ((*r)["files"], 0);
  EXPECT_EQ((*r)["categories"], Json::array());
  // The excluded list names the state directory and the note about other filesystems.
  EXPECT_EQ((*r)["excluded"],
            (Json{t / "data",
                  "Other filesystems / mounted volumes (scan each explicitly)"}));

  auto db = open_catalog(ctx.state_dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM entries"), 1);
  // The published catalog must carry exactly three indexes whose names start with entries_.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE type='index' "
                       "AND name LIKE 'entries_%'"),
            3);
  // The stored record keeps its table order; the printed one is sorted.
  auto meta = db->prepare("SELECT value FROM meta");
  ASSERT_TRUE(meta->step_row());
  const std::string stored(meta->column_text(0));
  EXPECT_TRUE(stored.starts_with(R"({"root":")" + ctx.root +
                                 R"(","privileged":)"))
      << stored;
  // Each key must be found after the one before it, which pins the stored record's field order.
  const char* order[] = {"\"started\"", "\"completed\"", "\"duration_seconds\"",
                         "\"files\"", "\"directories\"", "\"symlinks\"",
                         "\"hardlink_aliases\"", "\"logical_bytes\"",
                         "\"referenced_file_blocks_bytes\"", "\"errors\"",
                         "\"error_examples\"", "\"excluded\"", "\"categories\""};
  std::size_t last = 0;
  for (const char* key : order) {
    const auto at = stored.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  // Apart from key order, the stored record equals the returned one.
  EXPECT_EQ(*parse_json(stored), *r);

  // After a successful scan the progress file reports idle, zero entries and errors, and this
  // scan's completion time.
  const Json progress = read_json(t / "data/progress.json");
  EXPECT_EQ(progress, (Json{{"completed", (*r)["completed"]},
                            {"entries", 0},
                            {"errors", 0},
                            {"state", "idle"}}));
  auto history = Database::open(t / "data/history.sqlite", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(history);
  // An empty tree has no directory to sample, but each scan adds one capacity row keyed by its
  // completion time.
  EXPECT_EQ(count(*history, "SELECT count(*) FROM samples"), 0);
  EXPECT_EQ(count(*history, "SELECT count(*) FROM capacity WHERE at=" +
                                (*r)["completed"].dump()),
            1);
  // The working catalog must be gone once it has been published.
  EXPECT_FALSE(std::filesystem::exists(t / "data/building.sqlite"));
}

TEST_F(ScanTest, HistorySamplesLargeDirectoriesAndPrunes) {
  make_dirs(ctx.root + "/big/inner");
  make_dirs(ctx.root + "/small");
  auto allocate = [](const std::string& path, off_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    // posix_fallocate reserves real blocks, so the allocated size, not only the length, reaches
    // the sizes that sampling compares.
    ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0);
    ::close(fd);
  };
  allocate(ctx.root + "/big/inner/a", 150 << 20);
  allocate(ctx.root + "/small/b", 50 << 20);
  // Rows from an earlier life of the history: one too old, one recent.
  make_dirs(ctx.state_dir);
  {
    auto h = Database::open(t / "data/history.sqlite",
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(h->exec(
        "CREATE TABLE samples(at INTEGER,path TEXT,allocated INTEGER,PRIMARY "
        "KEY(at,path)); CREATE TABLE capacity(at INTEGER PRIMARY KEY,free "
        "INTEGER);"));
    // One row just older than the cutoff the test assumes and one an hour inside it.
    const auto old_at = std::to_string(now() - 7776000 - 100);
    const auto kept_at = std::to_string(now() - 7776000 + 3600);
    ASSERT_TRUE(h->exec("INSERT INTO samples VALUES(" + old_at + ",'/o',1);"
                        "INSERT INTO capacity VALUES(" + old_at + ",1);"
                        "INSERT INTO samples VALUES(" + kept_at + ",'/k',1);"
                        "INSERT INTO capacity VALUES(" + kept_at + ",1);"));
  }
  auto r = scan(ctx);
  ASSERT_TRUE(r) << r.error().text();
  const auto at = (*r)["completed"].get<std::int64_t>();
  auto h = Database::open(t / "data/history.sqlite", SQLITE_OPEN_READONLY);
  auto st = h->prepare("SELECT at,path FROM samples ORDER BY allocated DESC, path");
  std::vector<std::string> paths;
  // Only rows written by this scan, at its completion time, are collected; ordering by allocated
  // size then path puts the root (200 MiB) before big and big/inner (150 MiB each).
  while (*st->step()) {
    if (st->column_int64(0) == at) paths.emplace_back(st->column_text(1));
  }
  // The 150 MiB directory and its ancestors, not the 50 MiB one.
  EXPECT_EQ(paths, (std::vector<std::string>{ctx.root, ctx.root + "/big",
                                             ctx.root + "/big/inner"}));
  EXPECT_EQ(count(*h, "SELECT count(*) FROM samples WHERE path='/o'"), 0);
  EXPECT_EQ(count(*h, "SELECT count(*) FROM samples WHERE path='/k'"), 1);
  // Capacity keeps the recent earlier row plus this scan's new one; the old row was pruned.
  EXPECT_EQ(count(*h, "SELECT count(*) FROM capacity"), 2);
}

// Every failing scan below must leave the first scan's published index untouched and the progress
// state idle.
TEST_F(ScanTest, RootAndLockFailures) {
  ASSERT_TRUE(scan(ctx));
  const auto before = std::filesystem::last_write_time(t / "data/index.sqlite");
  auto failure = [&](EngineContext c) {
    auto r = scan(c);
    return r ? std::string("success") : r.error().text();
  };
  // A missing root fails on open; a regular file as root opens but cannot be enumerated, and the
  // message says the old index stays.
  EXPECT_EQ(failure({ctx.state_dir, t / "missing"}),
            "Cannot open scan root: No such file or directory");
  write_file(t / "file", 3);
  EXPECT_EQ(failure({ctx.state_dir, t / "file"}),
            "Cannot enumerate scan root; previous index retained: Not a "
            "directory");
  // A state directory reached through a symlink to the root is refused, as is the root itself
  // named as the state directory.
  std::filesystem::create_directory_symlink(ctx.root, t / "alias");
  EXPECT_EQ(failure({t / "alias", ctx.root}),
            "Private index directory resolves to the scan root");
  EXPECT_EQ(failure({ctx.root, ctx.root}),
            "Use a dedicated private state directory, not the scan root");

  // The lock file exists from the first scan; holding an exclusive flock on it makes the next scan
  // refuse with the text of EAGAIN.
  const int held = ::open((t / "data/scan.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(failure(ctx),
            "Another scan owns the index; no second scan started: Resource "
            "temporarily unavailable");
  ::close(held);
  // An unchanged modification time shows none of the failed attempts republished index.sqlite.
  EXPECT_EQ(std::filesystem::last_write_time(t / "data/index.sqlite"), before);
  EXPECT_EQ(read_json(t / "data/progress.json")["state"], "idle");
}

// A building.sqlite that is not a database, left from an earlier run, must not block the scan.
TEST_F(ScanTest, LeftoverCatalogIsReplaced) {
  make_dirs(ctx.state_dir);
  write_file(t / "data/building.sqlite", 5000);  // not a database at all
  write_file(ctx.root + "/f", 10);
  auto r = scan(ctx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["files"], 1);
}

// The catalog commits after each 20000th non-directory row and at no
// other time before it is finished.
TEST_F(ScanTest, CatalogCommitsEveryTwentyThousandRows) {
  // Catalog is used without scan(), and a separate read-only connection sees only committed rows.
  make_dirs(ctx.state_dir);
  const std::string path = t / "data/building.sqlite";
  auto catalog = Catalog::create(path);
  ASSERT_TRUE(catalog) << catalog.error().text();
  auto reader = Database::open(path, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(reader);
  auto visible = [&] { return count(*reader, "SELECT count(*) FROM entries"); };
  std::string name;
  auto add = [&](int i, std::string_view kind) {
    name = "/r/" + std::to_string(i);
    EntryRow row;
    row.path = name;
    row.kind = kind;
    ASSERT_TRUE(catalog->add(row));
  };
  // Worked count: 19999 file and symlink rows plus one directory row leave nothing visible; the
  // special row is the 20000th non-directory row and commits all 20001; the directory row after it
  // does not commit; finish() commits the last.
  for (int i = 0; i < 19999; ++i) add(i, i % 2 ? "file" : "symlink");
  add(-1, "directory");
  EXPECT_EQ(visible(), 0);
  add(19999, "special");
  EXPECT_EQ(visible(), 20001);
  add(20000, "directory");
  EXPECT_EQ(visible(), 20001);
  ASSERT_TRUE(catalog->store_record("{}"));
  ASSERT_TRUE(catalog->finish());
  EXPECT_EQ(visible(), 20002);
}

TEST_F(ScanTest, StallEndsTheProcessWith124) {
  make_dirs(ctx.state_dir);
  // Writing the progress file blocks for ever on a FIFO nobody reads.
  ASSERT_EQ(::mkfifo((t / "data/progress.tmp").c_str(), 0600), 0);
  // A regular expression for the death test; the text names 120s and 30m even though the allowance
  // here is 200ms.
  const std::string message =
      "Scan stalled: no traversal progress for 120s \\(or finalization "
      "exceeded 30m\\)\\. Previous complete index retained; check filesystem "
      "availability and macOS privacy consent\\.";
  ScanOptions quick;
  quick.walk_allowance = 200ms;
  // Plain output is the message alone plus a line feed; with json set it is an object holding the
  // message and exit_code 124.
  EXPECT_EXIT(scan(ctx, quick), ::testing::ExitedWithCode(124),
              "^" + message + "\n$");
  quick.json = true;
  EXPECT_EXIT(scan(ctx, quick), ::testing::ExitedWithCode(124),
              "^\\{\"error\":\"" + message + "\",\"exit_code\":124\\}\n$");
}


// Every stored row in rowid order, one line each.
std::vector<std::string> catalog_rows(const std::string& path) {
  // Reads the rowid and the next 13 columns as text or integer, joined with '|', so comparing
  // rowids also compares insertion order.
  std::vector<std::string> out;
  auto db = Database::open(path, SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db) << path;
  if (!db) return out;
  auto st = db->prepare("SELECT rowid,* FROM entries ORDER BY rowid");
  EXPECT_TRUE(st);
  // A failed step ends the loop just like the last row.
  while (st && st->step().value_or(false)) {
    std::string line;
    for (int col = 0; col < 14; ++col) {
      line += st->column_type(col) == SQLITE_TEXT
                  ? std::string(st->column_text(col))
                  : std::to_string(st->column_int64(col));
      line += '|';
    }
    out.push_back(std::move(line));
  }
  return out;
}

// The catalogs in two state directories hold the same rows in the same
// order, and the two scan records agree but for their times and state
// directories. Returns the number of rows.
std::size_t expect_same_catalogs(const std::string& a, const std::string& b,
                                 Json (&records)[2]) {
  const auto a_rows = catalog_rows(a + "/index.sqlite");
  const auto b_rows = catalog_rows(b + "/index.sqlite");
  EXPECT_EQ(a_rows.size(), b_rows.size());
  // Only the first differing row is reported, to keep the output short.
  for (std::size_t i = 0; i < std::min(a_rows.size(), b_rows.size()); ++i)
    if (a_rows[i] != b_rows[i]) {
      ADD_FAILURE() << "row " << i << ":\n" << a_rows[i] << "\n" << b_rows[i];
      break;
    }
  // Fields that depend on when the scan ran or on the state directory are removed in place before
  // the records are compared.
  for (auto& r : records) {
    EXPECT_TRUE(r.is_object());
    for (auto key : {"started", "completed", "duration_seconds", "excluded"})
      r.erase(key);
  }
  EXPECT_EQ(records[0], records[1]);
  return a_rows.size();
}

// A tree with everything whose order matters: hard links across
// directories, symbolic links, directories and files an ordinary user
// cannot read, names that are not UTF-8 (more errors than the examples
// keep), a chain deeper than the descriptor limit and a directory large
// enough to fill many read-ahead batches.
void make_ordered_tree(const std::string& root) {
  namespace fs = std::filesystem;
  // 12000 empty files; every 1000th is truncated to i*10 bytes, e.g. f3000 to 30000, so sizes vary
  // across read-ahead batches.
  make_dirs(root + "/wide");
  for (int i = 0; i < 12000; ++i) {
    const std::string name = root + "/wide/f" + std::to_string(i);
    ::close(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (i % 1000 == 0) ::truncate(name.c_str(), i * 10);
  }
  write_file(root + "/wide/data", 9000);
  std::string deep = root + "/deep";
  // Fourteen nested levels, each with a file and a side directory holding another file.
  for (int level = 0; level < 14; ++level) {
    deep += "/d" + std::to_string(level);
    make_dirs(deep + "/side");
    write_file(deep + "/f", level + 1);
    write_file(deep + "/side/g", 3);
  }
  // The hard link met first is the one in walk order, wherever it sits.
  fs::create_hard_link(root + "/wide/data", deep + "/linked");
  fs::create_hard_link(root + "/wide/data", root + "/deep/d0/side/linked");
  fs::create_hard_link(root + "/wide/data", root + "/wide/data2");
  fs::create_symlink(root + "/wide/data", root + "/to_file");
  fs::create_symlink(root + "/deep", root + "/to_dir");
  // Two links whose targets do not exist: one names a missing file, one names itself.
  fs::create_symlink("missing", root + "/dangling");
  fs::create_symlink("loop", root + "/loop");
  // 25 unreadable directories and 25 non-UTF-8 file names; with dir\xfe that makes 26 names the
  // walk omits and reports.
  for (int i = 0; i < 25; ++i) {
    const std::string n = std::to_string(i);
    make_dirs(root + "/locked" + n);  // emptied so anyone can remove it
    ::chmod((root + "/locked" + n).c_str(), 0);
    write_file(root + "/bad\xff" + n, 1);
  }
  // The non-UTF-8 directory is left out whole, so its inner file never reaches the catalog.
  make_dirs(root + "/dir\xfe/inner");
  write_file(root + "/dir\xfe/inner/x", 1);
  // With mode 0644 set below, the directory can be listed but its entries cannot be looked up.
  make_dirs(root + "/listonly");
  write_file(root + "/listonly/a", 1);
  write_file(root + "/listonly/b", 1);
  ::chmod((root + "/listonly").c_str(), 0644);
}

TEST_F(ScanTest, ReadAheadStoresExactlyWhatThePlainWalkStores) {
  make_ordered_tree(ctx.root);
  ::chmod(t.path().c_str(), 0755);
  const EngineContext plain_ctx{t / "plain", ctx.root};
  const EngineContext ahead_ctx{t / "ahead", ctx.root};
  // The state directories belong to nobody, so the child can create its catalogs there.
  for (const auto& c : {plain_ctx, ahead_ctx}) {
    make_dirs(c.state_dir);
    ::chown(c.state_dir.c_str(), NOBODY_ID, NOBODY_ID);
  }
  auto scan_both = [&] {
    ScanOptions plain, ahead;
    plain.json = ahead.json = true;
    plain.read_ahead = false;
    auto a = scan(plain_ctx, plain);
    auto b = scan(ahead_ctx, ahead);
    return std::make_pair(std::move(a), std::move(b));
  };
  Json records[2];
  // Root would read the locked directories, so under root the scans run in a forked child with
  // root's ids dropped; otherwise the current user already lacks access.
  if (::geteuid() == 0) {
    // As an ordinary user, so the locked directories fail to open.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Supplementary groups and group ids are dropped before the user id, because after setresuid
      // the process could no longer change them.
      bool ok = ::setgroups(0, nullptr) == 0 &&
                ::setresgid(NOBODY_ID, NOBODY_ID, NOBODY_ID) == 0 &&
                ::setresuid(NOBODY_ID, NOBODY_ID, NOBODY_ID) == 0;
      if (ok) {
        auto [a, b] = scan_both();
        for (const auto* r : {&a, &b})
          if (!*r) std::fprintf(stderr, "%s\n", r->error().text().c_str());
        // The child hands its records back through files, since a forked process shares no memory
        // with the parent.
        ok = a && b &&
             static_cast<bool>(std::ofstream(plain_ctx.state_dir + "/record")
                               << a->dump()) &&
             static_cast<bool>(std::ofstream(ahead_ctx.state_dir + "/record")
                               << b->dump());
      }
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    records[0] = read_json(plain_ctx.state_dir + "/record");
    records[1] = read_json(ahead_ctx.state_dir + "/record");
  } else {
    auto [a, b] = scan_both();
    ASSERT_TRUE(a && b);
    records[0] = *a;
    records[1] = *b;
  }
  ::chmod((ctx.root + "/listonly").c_str(), 0755);

  const auto rows =
      expect_same_catalogs(plain_ctx.state_dir, ahead_ctx.state_dir, records);
  // More than 12000 rows shows the wide directory was stored in full.
  ASSERT_GT(rows, 12000u);
  EXPECT_EQ(records[0]["hardlink_aliases"], 3);
  // The tree makes more errors than the examples list keeps, so exactly 40 are kept.
  EXPECT_EQ(records[0]["error_examples"].size(), 40u);
  // Locked directories and bad names interleave in walk order; as root
  // only the 26 bad names count.
  EXPECT_GE(records[0]["errors"].get<int>(), 26);
}

// The same on a tree from the benchmark generator, which mimics a well-used
// home disk (deep project trees, 20,000-file folders, links of every kind,
// hard links across folders, odd names).
TEST_F(ScanTest, ReadAheadStoresWhatThePlainWalkStoresOnABenchmarkTree) {
  // Builds a generated tree of 25000 entries under the root, discarding the generator's output.
  const std::string generate = "python3 " KORVANE_SOURCE_DIR
                               "/bench/make_tree.py --force -n 25000 " +
                               ctx.root + " >/dev/null";
  ASSERT_EQ(std::system(generate.c_str()), 0) << generate;
  const EngineContext plain_ctx{t / "plain", ctx.root};
  const EngineContext ahead_ctx{t / "ahead", ctx.root};
  ScanOptions plain, ahead;
  plain.json = ahead.json = true;
  plain.read_ahead = false;
  auto a = scan(plain_ctx, plain);
  auto b = scan(ahead_ctx, ahead);
  // The generator locks some folders; open them again so the tree can go.
  std::system(("chmod -R u+rwx " + ctx.root).c_str());
  // Asserted only after the permissions are restored, since a failed ASSERT returns at once and
  // the locked folders would stay.
  ASSERT_TRUE(a && b);
  Json records[2] = {*a, *b};
  EXPECT_GT(expect_same_catalogs(plain_ctx.state_dir, ahead_ctx.state_dir,
                                 records),
            25000u);
  // Nonzero alias and symlink counts show the generated tree exercises both.
  EXPECT_GT(records[0]["hardlink_aliases"].get<int>(), 0);
  EXPECT_GT(records[0]["symlinks"].get<int>(), 0);
}

// A file-system call that never returns on the walker thread stops the
// heartbeats: a permission event nobody answers holds the open of a
// directory.
TEST_F(ScanTest, StuckDirectoryOpenOnTheWalkerThreadStalls) {
  // fanotify permission events need CAP_SYS_ADMIN, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for fanotify";
  make_dirs(ctx.root + "/stuck");
  UniqueFd group(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY));
  if (!group) GTEST_SKIP() << "no fanotify permission events here";
  // FAN_OPEN_PERM with FAN_ONDIR makes each open of the stuck directory wait for a reply on the
  // group, which is never read, so the walker thread blocks inside open.
  ASSERT_EQ(::fanotify_mark(group.get(), FAN_MARK_ADD,
                            FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD,
                            (ctx.root + "/stuck").c_str()),
            0)
      << errno_text(errno);
  ScanOptions quick;
  quick.json = true;
  // A short allowance lets the watchdog notice the missing heartbeats within the test.
  quick.walk_allowance = 300ms;
  EXPECT_EXIT(scan(ctx, quick), ::testing::ExitedWithCode(124),
              "Scan stalled");
}

}  // namespace
}  // namespace korvane
