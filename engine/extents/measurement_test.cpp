/*
 * Runs measure_selection over real temporary trees and checks the result object. Fake clocks step
 * forward a fixed amount on each reading to probe the time budget. ForwardingPlatform subclasses
 * each alter one call: marking files compressed, appending to a file before its final stat, or
 * changing the tree when the first file is opened.
 */
#include "engine/extents/measurement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/extents/messages.h"
#include "engine/extents/test_support.h"

namespace korvane::extents {
namespace fs = std::filesystem;
namespace {

using std::chrono::seconds;
using Instant = std::chrono::steady_clock::time_point;

// A monotonic clock that moves `step` forward on every reading.
Clocks stepping_clock(std::chrono::nanoseconds step) {
  auto t = std::make_shared<Instant>();
  // Each reading advances the shared instant before returning it, so the start reading is already
  // one step in; epoch seconds stay at 1234.
  return Clocks{[t, step] { return *t += step; }, [] { return 1234; }};
}

Clocks real_clock() {
  return Clocks{[] { return std::chrono::steady_clock::now(); }, [] { return 1234; }};
}

class MeasurementTest : public ::testing::Test {
 protected:
  // The state directory must exist, because measure_selection resolves it and fails otherwise.
  MeasurementTest() { t.dir("state"); }

  Json run(Platform& platform, std::uint64_t cap = 10000,
           const Clocks& clocks = real_clock()) {
    auto r = measure_selection(t.path("sel"), cap, t.path("state"), platform, clocks);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : Json();
  }

  TempTree t;
};

// Elapsed time is compared with kWalkBudget strictly, so a reading of exactly 15 seconds still
// lets the walk proceed.
TEST_F(MeasurementTest, BudgetStopsOnlyStrictlyAfterFifteenSeconds) {
  t.dir("sel");
  for (int i = 0; i < 6; ++i) t.file("sel/f" + std::to_string(i), 100);
  struct Case {
    std::chrono::nanoseconds step;
    std::uint64_t visited;  // files before the stopping entry
  } cases[] = {
      {seconds(5), 2},                       // checks at 5, 10, 15, then 20
      {seconds(5) + std::chrono::nanoseconds(1), 1},  // the third check is past 15
      {seconds(1), 6},                       // never reached
  };
  for (const auto& c : cases) {
    // A fresh stepping clock per case restarts the readings from zero.
    auto r = run(system_platform(), 10000, stepping_clock(c.step));
    EXPECT_EQ(r["files_visited"], c.visited) << c.step.count();
    if (c.visited < 6) {
      EXPECT_EQ(r["errors"], Json::array({kBudgetReached})) << c.step.count();
      EXPECT_EQ(r["complete"], false);
      EXPECT_EQ(r["unique_data_bytes"], nullptr);
    } else {
      EXPECT_EQ(r["complete"], true) << r.dump();
    }
  }
}

TEST_F(MeasurementTest, FileCapIsClampedAndCountsFilesNotEntries) {
  struct Case {
    std::uint64_t cap;
    std::uint64_t clamped;
  } clamps[] = {{0, 1}, {1, 1}, {100000, 100000}, {500000, 100000}};
  for (const auto& c : clamps) EXPECT_EQ(clamp_file_cap(c.cap), c.clamped) << c.cap;

  t.dir("sel");
  t.file("sel/a", 10);
  t.file("sel/b", 10);
  // A cap of 0 is clamped to 1, so one file is visited and the next entry stops the walk.
  auto zero = run(system_platform(), 0);
  EXPECT_EQ(zero["files_visited"], 1);
  EXPECT_EQ(zero["errors"], Json::array({kBudgetReached}));
  // A cap of 2 covers both files, so nothing stops early.
  EXPECT_EQ(run(system_platform(), 2)["complete"], true);
}

// Reports every regular file as compressed except the one named "plain".
class CompressingPlatform : public ForwardingPlatform {
 public:
  SysResult<FileMeta> stat_at(int dir_fd, const std::string& name) override {
    auto m = ForwardingPlatform::stat_at(dir_fd, name);
    // Only the walk's metadata is altered, and map_file rejects compressed files before opening
    // them.
    if (m && m->kind == FileKind::regular && !name.ends_with("plain"))
      m->compressed = true;
    return m;
  }
};

TEST_F(MeasurementTest, ListsTheFirstTenMessagesAndMeasuresTheRest) {
  t.dir("sel");
  // Twelve compressed files produce twelve messages, of which only ten are listed.
  for (int i = 0; i < 12; ++i) t.file("sel/c" + std::to_string(i), 5000);
  t.file("sel/plain", 5000);
  CompressingPlatform p;
  auto r = run(p);
  EXPECT_EQ(r["complete"], false);
  EXPECT_EQ(r["errors"], Json(std::vector<std::string>(10, kCompressed)));
  EXPECT_EQ(r["files_visited"], 13);
  EXPECT_EQ(r["distinct_files_measured"], 1);
  // The expected figures assume each 5000-byte file occupies 8192 bytes, 16 blocks of 512.
  EXPECT_EQ(r["reported_file_blocks_bytes"], 13 * 8192);
  // Only the plain file maps, so the union holds its 8192 bytes while the compressed files add
  // only reported blocks.
  EXPECT_EQ(r["observed_data_bytes"], 8192);
  EXPECT_EQ(r["unique_data_bytes"], nullptr);
  EXPECT_EQ(r["shared_bytes_not_double_counted"], nullptr);
}

// Appends to a file after it was mapped, just before its final fstat.
class GrowingPlatform : public ForwardingPlatform {
 public:
  SysResult<FileMeta> stat_fd(int fd) override {
    // Reopening through /proc/self/fd gives a separate writable descriptor on the same file,
    // although the mapping descriptor is read-only.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (UniqueFd w(::open(self.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)); w) {
      EXPECT_EQ(::write(w.get(), "!", 1), 1);
    }
    return ForwardingPlatform::stat_fd(fd);
  }
};

TEST_F(MeasurementTest, FileChangedWhileMappedIsLeftOut) {
  // The selection is one 3000-byte file, reported as 4096 bytes of blocks.
  t.file("sel", 3000);
  GrowingPlatform p;
  auto r = run(p);
  EXPECT_EQ(r["errors"], Json::array({kFileChanged}));
  EXPECT_EQ(r["complete"], false);
  EXPECT_EQ(r["distinct_files_measured"], 0);
  EXPECT_EQ(r["observed_data_bytes"], 0);
  // Its blocks were added before mapping failed, so the reported bytes remain while the observed
  // bytes stay zero.
  EXPECT_EQ(r["reported_file_blocks_bytes"], 4096);
}

// Runs `change` once, when the first file is opened for mapping.
class ChangingPlatform : public ForwardingPlatform {
 public:
  std::function<void()> change;
  SysResult<UniqueFd> open_file_at(int dir_fd, const std::string& name) override {
    // std::exchange clears change before running it, so later opens pass straight through.
    if (change) std::exchange(change, nullptr)();
    return ForwardingPlatform::open_file_at(dir_fd, name);
  }
};

TEST_F(MeasurementTest, DirectoryChangedDuringTheWalk) {
  struct Case {
    const char* name;
    std::function<void(TempTree&)> change;
    std::size_t messages;
  } cases[] = {
      {"entry added", [](TempTree& t) { t.file("sel/sub/new", 1); }, 1},
      // Both the selection (one entry fewer) and the vanished directory.
      {"directory moved away",
       [](TempTree& t) { fs::rename(t.path("sel/sub"), t.path("moved")); }, 2},
  };
  for (const auto& c : cases) {
    TempTree tree;
    tree.dir("state");
    tree.dir("sel/sub");
    tree.file("sel/sub/f", 10);
    ChangingPlatform p;
    // The change happens when sel/sub/f is opened, after both directories' mtimes were recorded,
    // so only the final recheck sees it.
    p.change = [&] { c.change(tree); };
    auto r = measure_selection(tree.path("sel"), 100, tree.path("state"), p,
                               real_clock());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ((*r)["errors"],
              Json(std::vector<std::string>(c.messages, kDirectoryChanged)))
        << c.name;
  }
}

TEST_F(MeasurementTest, UnresolvablePathsFailWithTheSystemError) {
  t.dir("sel");
  auto missing = measure_selection(t.path("nope"), 10, t.path("state"),
                                   system_platform(), real_clock());
  ASSERT_FALSE(missing);
  // The realpath errno text comes through unchanged.
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  auto no_state = measure_selection(t.path("sel"), 10, t.path("nostate"),
                                    system_platform(), real_clock());
  ASSERT_FALSE(no_state);
  EXPECT_EQ(no_state.error().text(), "No such file or directory (os error 2)");
}

// /a/bc shares the prefix /a/b but not the component; "/" contains every absolute path, itself
// included.
TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* dir;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true},  {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},   {"/x/y", "/", true},      {"/", "/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_within(c.path, c.dir), c.within) << c.path << " in " << c.dir;
}

}  // namespace
}  // namespace korvane::extents
