/*
 * Drives Walker over temporary trees and checks its item stream: every path appears once in
 * preorder, each directory met gets exactly one directory_end, open descriptors stay within the
 * limit even at 1, links and skipped directories are not entered, and mount points are reported
 * but not descended.
 */
#include "engine/scan/walker.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <map>
#include <set>

#include "engine/scan/scan_test_helpers.h"

namespace korvane {
namespace {

using testing::TempDir;
using testing::make_dirs;
using testing::write_file;
namespace fs = std::filesystem;

struct Seen {
  std::vector<std::string> entries;  // in walk order
  std::vector<std::string> ends;
  std::vector<std::string> errors;
  int max_open = 0;
};

Seen walk_all(const std::string& root, int limit) {
  Seen s;
  Walker w(root, limit);
  std::set<std::string> open;  // directories entered and not yet ended
  while (const WalkItem* it = w.next()) {
    s.max_open = std::max(s.max_open, w.open_dirs());
    const std::string path(it->path);
    switch (it->kind) {
      case WalkItem::Kind::entry:
        // Preorder: the parent directory is still open when a child comes.
        if (it->depth > 0) {
          // The parent is the path before the slash at name_start - 1; a child of "/" has
          // name_start 1 and an empty prefix, hence the second check.
          EXPECT_TRUE(open.count(path.substr(0, it->name_start - 1)) ||
                      (it->name_start == 1 && open.count("/")))
              << path;
        }
        EXPECT_EQ(it->stat_error, 0) << path;
        s.entries.push_back(path);
        if (it->meta.type == Metadata::Type::directory) open.insert(path);
        break;
      case WalkItem::Kind::directory_end:
        // Erasing exactly one path means each directory_end matches a directory entry seen earlier
        // and ends it only once; directories that are not entered, such as mount points, still get
        // their end.
        EXPECT_EQ(open.erase(path), 1u) << path;
        s.ends.push_back(path);
        break;
      case WalkItem::Kind::error:
        s.errors.emplace_back(it->error);
        break;
    }
  }
  EXPECT_TRUE(open.empty());
  return s;
}

// A chain 14 directories deep; each level holds files and a side directory,
// so walking back up must reopen directories that were closed on the way
// down.
TEST(Walker, DeepWideTreeStaysWithinDescriptorLimit) {
  TempDir t;
  std::string dir = t.path();
  for (int level = 0; level < 14; ++level) {
    for (int i = 0; i < 40; ++i)
      write_file(dir + "/f" + std::to_string(i), 1);
    make_dirs(dir + "/side");
    write_file(dir + "/side/s", 1);
    dir += "/d";
    make_dirs(dir);
  }
  std::set<std::string> expected{t.path()};
  for (const auto& e : fs::recursive_directory_iterator(t.path()))
    expected.insert(e.path().string());

  // At limit 1 each new level spills an ancestor's remaining names into memory and closes its
  // descriptor, so walking back up must reopen it through ".." or from the root; results must
  // match at every limit.
  for (int limit : {kMaxOpenDirs, 2, 1}) {
    const Seen s = walk_all(t.path(), limit);
    EXPECT_LE(s.max_open, limit);
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(std::set<std::string>(s.entries.begin(), s.entries.end()),
              expected)
        << "limit " << limit;
    EXPECT_EQ(s.entries.size(), expected.size()) << "each path once";
    EXPECT_EQ(s.entries.front(), t.path());
    EXPECT_EQ(s.ends.back(), t.path());
    // The ends are the 14 side directories, the 14 d directories and the root: 14 * 2 + 1 = 29.
    EXPECT_EQ(s.ends.size(), 14u * 2 + 1);
  }
}

TEST(Walker, LinksAreReportedNotFollowedAndSkipWorks) {
  TempDir t;
  make_dirs(t / "real/inner");
  write_file(t / "real/inner/x", 10);
  fs::create_directory_symlink(t / "real", t / "link");
  make_dirs(t / "skipme/below");

  Walker w(t.path());
  std::map<std::string, Metadata::Type> types;
  std::vector<std::string> ends;
  while (const WalkItem* it = w.next()) {
    if (it->kind == WalkItem::Kind::directory_end) ends.emplace_back(it->path);
    if (it->kind != WalkItem::Kind::entry) continue;
    types[std::string(it->path)] = it->meta.type;
    // Calling skip() right after the skipme entry keeps the walker from entering it, so neither
    // skipme/below nor an end for skipme appears.
    if (it->path == t / "skipme") w.skip();
  }
  // A directory symlink is reported as a symlink entry and never opened, so nothing under link
  // appears, while real/inner/x is still reached through real.
  EXPECT_EQ(types[t / "link"], Metadata::Type::symlink);
  EXPECT_EQ(types.count(t / "link/inner"), 0u);
  EXPECT_EQ(types.count(t / "skipme/below"), 0u);
  EXPECT_EQ(types[t / "real/inner/x"], Metadata::Type::file);
  EXPECT_EQ(std::count(ends.begin(), ends.end(), t / "skipme"), 0);
  EXPECT_EQ(std::count(ends.begin(), ends.end(), t / "real"), 1);
}

// Another file system, and a bind mount of this one (which would otherwise
// count its files twice), are both reported and not entered.
TEST(Walker, MountPointsAreReportedButNotEntered) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir t;
  make_dirs(t / "mnt");
  make_dirs(t / "bind");
  make_dirs(t / "real");
  write_file(t / "real/f", 1);
  if (::mount("tmpfs", (t / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount tmpfs here";
  // The bind mount shows real's files again on the same device, so the walker can only tell it
  // apart through the statx mount-root attribute, not a device change.
  const bool bound =
      ::mount((t / "real").c_str(), (t / "bind").c_str(), nullptr, MS_BIND,
              nullptr) == 0;
  write_file(t / "mnt/inside", 100);
  const Seen s = walk_all(t.path(), kMaxOpenDirs);
  ::umount2((t / "mnt").c_str(), MNT_DETACH);
  if (bound) ::umount2((t / "bind").c_str(), MNT_DETACH);
  const std::set<std::string> entries(s.entries.begin(), s.entries.end());
  EXPECT_TRUE(entries.count(t / "mnt"));
  // The tmpfs has its own device, so mnt appears as an entry with one end while mnt/inside is
  // never listed.
  EXPECT_FALSE(entries.count(t / "mnt/inside"));
  EXPECT_TRUE(entries.count(t / "real/f"));
  EXPECT_TRUE(entries.count(t / "bind"));
  EXPECT_TRUE(bound) << "a bind mount should work where tmpfs does";
  EXPECT_FALSE(entries.count(t / "bind/f"));
  EXPECT_EQ(std::count(s.ends.begin(), s.ends.end(), t / "mnt"), 1);
}

}  // namespace
}  // namespace korvane
