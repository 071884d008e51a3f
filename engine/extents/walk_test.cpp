/*
 * Tests Walker on real temporary trees. walk_all runs a walk to its end and records order, kinds
 * and errors, and expect_preorder checks the order. Platforms derived from ForwardingPlatform
 * disturb single opens to mimic a directory replaced mid-walk or one that refuses to open. The
 * handle bound is measured by counting /proc/self/fd after every yielded entry.
 */
#include "engine/extents/walk.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "engine/extents/test_support.h"

namespace korvane::extents {
namespace fs = std::filesystem;
namespace {

// Error entries go only to errors. order and kinds hold the other entries, and kinds only those
// whose stat succeeded.
struct Seen {
  std::vector<std::string> order;
  std::map<std::string, FileKind> kinds;
  std::map<std::string, int> errors;
};

Seen walk_all(Platform& platform, const std::string& root,
              std::function<bool(const std::string&)> skip = {},
              std::function<void()> each = {}) {
  // An empty skip becomes one that skips nothing, since Walker calls skip_ unconditionally.
  if (!skip) skip = [](const std::string&) { return false; };
  Walker walker(platform, root, skip);
  Seen seen;
  WalkEntry e;
  // Bounded, so a walker that repeats itself fails instead of hanging.
  for (int n = 0; n < 100000 && walker.next(e); ++n) {
    // Runs after every yielded entry, while the walker's handles for that step are open.
    if (each) each();
    if (e.error) {
      seen.errors[e.path] = *e.error;
      continue;
    }
    seen.order.push_back(e.path);
    if (e.meta) seen.kinds[e.path] = e.meta->kind;
  }
  return seen;
}

// Each directory's descendants follow it directly, before its next sibling.
void expect_preorder(const std::vector<std::string>& order) {
  for (std::size_t i = 1; i < order.size(); ++i) {
    const auto parent = fs::path(order[i]).parent_path().string();
    // The parent is the nearest earlier entry that is a prefix of this one.
    auto it = std::find(order.rbegin() + (order.size() - i), order.rend(), parent);
    ASSERT_NE(it, order.rend()) << order[i] << " came before its parent";
    // Everything between the parent and entry i must lie under the parent: its earlier children
    // and their subtrees.
    for (auto between = order.rbegin() + (order.size() - i); between != it;
         ++between)
      EXPECT_TRUE(between->starts_with(parent + "/"))
          << *between << " interrupts the children of " << parent;
  }
}

TEST(Walker, PreorderWithoutFollowingLinksOrSkippedTrees) {
  TempTree t;
  t.dir("a/inner");
  t.file("a/inner/x", 1);
  t.file("a/y", 1);
  t.dir("b");
  t.file("b/z", 1);
  t.dir("state");
  t.file("state/index.sqlite", 1);
  // Points at a, but the walk doesn't follow it, so nothing appears below "link".
  fs::create_directory_symlink(t.path("a"), t.path("link"));
  const std::string skipped = t.path("state");

  auto seen = walk_all(system_platform(), t.root(), [&](const std::string& p) {
    // The "/" keeps a sibling such as "statefile" from matching, so only state and everything
    // beneath it are skipped.
    return p == skipped || p.starts_with(skipped + "/");
  });
  std::set<std::string> got(seen.order.begin(), seen.order.end());
  EXPECT_EQ(got, (std::set<std::string>{t.root(), t.path("a"), t.path("a/inner"),
                                        t.path("a/inner/x"), t.path("a/y"),
                                        t.path("b"), t.path("b/z"),
                                        t.path("link")}));
  EXPECT_EQ(seen.order.front(), t.root());
  EXPECT_EQ(seen.order.size(), got.size()) << "an entry came twice";
  EXPECT_EQ(seen.kinds[t.path("link")], FileKind::other);
  EXPECT_EQ(seen.kinds[t.path("a/inner")], FileKind::directory);
  EXPECT_TRUE(seen.errors.empty());
  expect_preorder(seen.order);
}

TEST(Walker, SingleFileRootIsTheOnlyEntry) {
  TempTree t;
  t.file("only", 10);
  // A file root is yielded and not entered, so the walk ends after one entry.
  auto seen = walk_all(system_platform(), t.path("only"));
  EXPECT_EQ(seen.order, std::vector<std::string>{t.path("only")});
  EXPECT_EQ(seen.kinds[t.path("only")], FileKind::regular);
}

int open_descriptors() {
  int n = 0;
  // The iterator's own descriptor is counted on every call, so it cancels out in differences from
  // the baseline.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Walker, DeepTreeKeepsAtMostTenDirectoriesOpen) {
  // Two chains of thirty levels under the root, each level with files on
  // both sides of the deeper directory in listing order: directories closed
  // for the bound are opened again, and closed again while the second chain
  // is walked.
  TempTree t;
  std::set<std::string> want{t.root()};
  // Both chains write the same root files and side; the set keeps each path once.
  for (const std::string chain : {"a/", "b/"}) {
    std::string rel;
    for (int level = 0; level < 30; ++level) {
      for (int f = 0; f < 6; ++f) {
        t.file(rel + "f" + std::to_string(f), 1);
        want.insert(t.path(rel + "f" + std::to_string(f)));
      }
      t.dir(rel + "side");
      want.insert(t.path(rel + "side"));
      // Level 0 starts the chain at "a/" or "b/", and each later level adds "deep/". For example,
      // level 2 leaves rel as "a/deep/deep/", and each chain ends 30 directories deep.
      rel += level == 0 ? chain : "deep/";
      t.dir(rel);
      // Drops the trailing slash, matching the paths Walker builds with child_path.
      want.insert(t.path(rel.substr(0, rel.size() - 1)));
    }
  }
  const int baseline = open_descriptors();
  int most = 0;
  auto seen = walk_all(system_platform(), t.root(), {},
                       [&] { most = std::max(most, open_descriptors() - baseline); });
  EXPECT_LE(most, static_cast<int>(kMaxOpenDirs));
  // The lower bound shows the walk came within one of the limit, so the upper bound is actually
  // exercised.
  EXPECT_GE(most, static_cast<int>(kMaxOpenDirs) - 1);
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_EQ(std::set<std::string>(seen.order.begin(), seen.order.end()), want);
  EXPECT_EQ(seen.order.size(), want.size());
  expect_preorder(seen.order);
}

// Swaps the directory named `victim` just before the walk enters it.
class SwappingPlatform : public ForwardingPlatform {
 public:
  std::function<void()> swap;
  std::string victim;
  SysResult<UniqueFd> open_dir_at(int dir_fd, const std::string& name) override {
    // exchange clears swap before calling it, so only the first open of victim triggers the swap.
    // That open comes after the walk stat'ed victim.
    if (name == victim && swap) std::exchange(swap, nullptr)();
    return ForwardingPlatform::open_dir_at(dir_fd, name);
  }
};

TEST(Walker, DirectorySwappedBeforeEntryIsNotFollowed) {
  struct Case {
    const char* name;
    bool with_link;  // a link to the outside, or another real directory
  } cases[] = {{"swapped for a link", true}, {"swapped for another directory", false}};
  for (const auto& c : cases) {
    TempTree outside;
    outside.file("secret", 1);
    TempTree t;
    t.dir("victim");
    t.file("victim/mine", 1);
    t.dir("other");
    t.file("other/theirs", 1);
    SwappingPlatform p;
    p.victim = "victim";
    // Moves the real victim aside, then puts either a link to the outside tree or the directory
    // other under its name.
    p.swap = [&] {
      fs::rename(t.path("victim"), t.path("victim.old"));
      if (c.with_link)
        fs::create_directory_symlink(outside.root(), t.path("victim"));
      else
        fs::rename(t.path("other"), t.path("victim"));
    };
    auto seen = walk_all(p, t.root());
    // Victim is reported as an error exactly once, and no path beneath it is yielded.
    ASSERT_EQ(seen.errors.count(t.path("victim")), 1u) << c.name;
    for (const auto& path : seen.order) {
      EXPECT_FALSE(path.starts_with(t.path("victim/"))) << c.name << ": " << path;
    }
  }
}

// Refuses to open one directory, as a permission error would.
class RefusingPlatform : public ForwardingPlatform {
 public:
  SysResult<UniqueFd> open_dir_at(int dir_fd, const std::string& name) override {
    // Only the open is refused; the stat of closed succeeds, so it is yielded as a directory
    // first.
    if (name == "closed") return std::unexpected(EACCES);
    return ForwardingPlatform::open_dir_at(dir_fd, name);
  }
};

TEST(Walker, DirectoryThatCannotBeOpenedIsYieldedThenReported) {
  TempTree t;
  t.dir("closed");
  t.file("closed/x", 1);
  t.file("after", 1);
  RefusingPlatform p;
  auto seen = walk_all(p, t.root());
  EXPECT_EQ(seen.kinds[t.path("closed")], FileKind::directory);
  EXPECT_EQ(seen.errors, (std::map<std::string, int>{{t.path("closed"), EACCES}}));
  EXPECT_EQ(seen.kinds.count(t.path("closed/x")), 0u);
  // The failure ends only closed; its sibling after is still walked.
  EXPECT_EQ(seen.kinds.count(t.path("after")), 1u);
}

}  // namespace
}  // namespace korvane::extents
