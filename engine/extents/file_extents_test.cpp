/*
 * Tests map_file against a scripted Platform. Each test loads the data offsets seek_data returns
 * and the physical runs log2phys returns. It then checks the extents, the mapping calls made, or
 * the exact message of each failure. The walk's metadata and what stat_fd reports afterwards are
 * set apart, so a change during mapping can be simulated.
 */
#include "engine/extents/file_extents.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <limits>

#include "engine/extents/messages.h"

namespace korvane::extents {
namespace {

// A file system that answers from a script: the data offsets SEEK_DATA
// returns in turn and the physical run for each mapped offset.
class ScriptedPlatform : public Platform {
 public:
  FileMeta meta;  // what stat_fd reports after mapping
  SysResult<std::int64_t> block = 4096;
  // Consumed front to back, one per seek_data call; once empty, seek_data reports ENXIO, which
  // map_file takes as the end of the data.
  std::deque<SysResult<std::int64_t>> seeks;
  // Consumed one per log2phys call, in step with the seeks that succeed.
  std::deque<SysResult<PhysicalRun>> runs;
  // A nonzero errno makes open_file_at fail with it; stat_error does the same for stat_fd.
  int open_error = 0;
  int stat_error = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;  // log2phys calls

  SysResult<FileMeta> stat_at(int, const std::string&) override { return meta; }
  SysResult<FileMeta> stat_fd(int) override {
    if (stat_error) return std::unexpected(stat_error);
    return meta;
  }
  SysResult<UniqueFd> open_file_at(int, const std::string&) override {
    if (open_error) return std::unexpected(open_error);
    // The scripted calls ignore the descriptor, so any real one serves, and /dev/null supplies it.
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  SysResult<UniqueFd> open_dir_at(int, const std::string&) override {
    return std::unexpected(ENOTDIR);
  }
  SysResult<std::int64_t> block_size(int) override { return block; }
  SysResult<std::int64_t> seek_data(int, std::int64_t) override {
    if (seeks.empty()) return std::unexpected(ENXIO);
    auto next = seeks.front();
    seeks.pop_front();
    return next;
  }
  SysResult<PhysicalRun> log2phys(int, std::int64_t offset,
                                  std::int64_t length) override {
    asked.emplace_back(offset, length);
    auto next = runs.front();
    runs.pop_front();
    return next;
  }
};

// A fixed device, inode and mtime let the change cases alter one field at a time.
FileMeta regular(std::int64_t size, std::uint64_t blocks) {
  FileMeta m;
  m.device = 5;
  m.inode = 77;
  m.kind = FileKind::regular;
  m.mtime_sec = 1000;
  m.mtime_nsec = 5;
  m.size = size;
  m.blocks = blocks;
  return m;
}

// Collapses a result to "ok" or its error text so failures compare as strings against the message
// constants.
std::string message(const Result<std::vector<Extent>>& r) {
  return r ? "ok" : r.error().text();
}

TEST(MapFile, RoundsEachRunAndFollowsDataAcrossHoles) {
  ScriptedPlatform p;
  p.meta = regular(20000, 16);  // two 4096-byte blocks with a hole between
  p.seeks = {0, 16384};
  // 4097 + 100 rounds to 4096..8192; 40960 + 3616 ends at 44576 and rounds up to 45056. Together
  // that is 8192 bytes, matching 16 blocks of 512.
  p.runs = {PhysicalRun{4097, 100}, PhysicalRun{40960, 3616}};
  // The first run stops short of the hole, so the next seek starts at 100.
  auto r = map_file(p, -1, "f", p.meta);
  ASSERT_EQ(message(r), "ok");
  EXPECT_EQ(*r, (std::vector<Extent>{{4096, 8192}, {40960, 45056}}));
  // The first mapping asks for the whole 20000 bytes, the second for the 3616 bytes from 16384 to
  // the end.
  EXPECT_EQ(p.asked, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                         {0, 20000}, {16384, 3616}}));
}

TEST(MapFile, EmptyFileNeedsNoBlocks) {
  ScriptedPlatform p;
  p.meta = regular(0, 0);
  auto r = map_file(p, -1, "f", p.meta);
  ASSERT_EQ(message(r), "ok");
  EXPECT_TRUE(r->empty());
  // Size zero skips the data walk, so no mapping call is made and the empty union must match zero
  // blocks.
  EXPECT_TRUE(p.asked.empty());

  p.meta = regular(0, 8);  // an empty file that still holds blocks
  // Eight blocks need 4096 mapped bytes, but nothing is mapped.
  EXPECT_EQ(message(map_file(p, -1, "f", p.meta)), kNotReconciled);
}

// The file's one block maps to physical offset 8192.
void maps_one_block(ScriptedPlatform& p) {
  p.seeks = {0};
  p.runs = {PhysicalRun{8192, 4096}};
}

TEST(MapFile, FailuresNameTheirCause) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    void (*setup)(ScriptedPlatform&, FileMeta&);
    std::string want;
  } cases[] = {
      {"compressed", [](ScriptedPlatform&, FileMeta& m) { m.compressed = true; },
       kCompressed},
      {"open fails", [](ScriptedPlatform& p, FileMeta&) { p.open_error = EACCES; },
       "Permission denied (os error 13)"},
      {"no fstatvfs",
       [](ScriptedPlatform& p, FileMeta&) { p.block = std::unexpected(EIO); },
       kGranularityUnavailable},
      {"block below 512", [](ScriptedPlatform& p, FileMeta&) { p.block = 256; },
       kGranularityUnsupported},
      {"block not a power of two",
       [](ScriptedPlatform& p, FileMeta&) { p.block = 3072; },
       kGranularityUnsupported},
      {"block above 1 MiB",
       [](ScriptedPlatform& p, FileMeta&) { p.block = 2097152; },
       kGranularityUnsupported},
      {"seek fails",
       [](ScriptedPlatform& p, FileMeta&) { p.seeks = {std::unexpected(EIO)}; },
       "Input/output error (os error 5)"},
      {"mapping fails",
       [](ScriptedPlatform& p, FileMeta&) {
         p.seeks = {0};
         p.runs = {std::unexpected(EOPNOTSUPP)};
       },
       "Operation not supported (os error 95)"},
      {"negative device offset",
       [](ScriptedPlatform& p, FileMeta&) {
         p.seeks = {0};
         p.runs = {PhysicalRun{-1, 4096}};
       },
       kNoPhysicalExtent},
      {"empty run",
       [](ScriptedPlatform& p, FileMeta&) {
         p.seeks = {0};
         p.runs = {PhysicalRun{8192, 0}};
       },
       kNoPhysicalExtent},
      {"end overflows",
       [](ScriptedPlatform& p, FileMeta&) {
         p.seeks = {0};
         // kMax - 100 + 4096 passes the int64 limit, so rounding the run fails.
         p.runs = {PhysicalRun{kMax - 100, 4096}};
       },
       kExtentOverflow},
      {"next offset overflows",
       [](ScriptedPlatform& p, FileMeta& m) {
         m.size = kMax;
         p.seeks = {kMax - 10};
         // The run at device offset 0 rounds fine, but kMax - 10 + 4096 overflows when the next
         // seek offset is computed.
         p.runs = {PhysicalRun{0, 4096}};
       },
       kExtentOverflow},
      {"blocks disagree",
       [](ScriptedPlatform& p, FileMeta& m) {
         m.blocks = 16;  // 8192 bytes, but only one block maps
         maps_one_block(p);
       },
       kNotReconciled},
      {"final fstat fails",
       [](ScriptedPlatform& p, FileMeta&) {
         maps_one_block(p);
         p.stat_error = EBADF;
       },
       "Bad file descriptor (os error 9)"},
      {"size changed",
       [](ScriptedPlatform& p, FileMeta&) {
         maps_one_block(p);
         p.meta.size += 1;
       },
       kFileChanged},
      {"modification nanoseconds changed",
       [](ScriptedPlatform& p, FileMeta&) {
         maps_one_block(p);
         p.meta.mtime_nsec += 1;
       },
       kFileChanged},
      {"replaced by another inode",
       [](ScriptedPlatform& p, FileMeta&) {
         maps_one_block(p);
         p.meta.inode += 1;
       },
       kFileChanged},
  };
  // Each case starts from a 4096-byte file of 8 blocks that maps to one 4096-byte block.
  for (const auto& c : cases) {
    ScriptedPlatform p;
    p.meta = regular(4096, 8);
    // walked is copied before setup, so setups that change p.meta alter only what the final
    // stat_fd reports, while those that change m alter what map_file is told.
    FileMeta walked = p.meta;
    c.setup(p, walked);
    EXPECT_EQ(message(map_file(p, -1, "f", walked)), c.want) << c.name;
  }
}

TEST(MapFile, StopsAfterTheExtentBudget) {
  // Every block of the file lies apart from the previous one.
  ScriptedPlatform p;
  // n is 100001 runs, one more than kMaxFileExtents.
  const std::int64_t n = kMaxFileExtents + 1;
  p.meta = regular(n * 512, static_cast<std::uint64_t>(n));
  p.block = 512;
  for (std::int64_t i = 0; i < n; ++i) {
    p.seeks.push_back(i * 512);
    // Physical offsets 1024 apart leave a 512-byte gap after each 512-byte run, so no two extents
    // touch.
    p.runs.push_back(PhysicalRun{i * 1024, 512});
  }
  EXPECT_EQ(message(map_file(p, -1, "f", p.meta)), kExtentBudget);
  // Every run was mapped, the last being the one that pushed the count past the budget.
  EXPECT_EQ(p.asked.size(), static_cast<std::size_t>(n));

  // One extent fewer is fine.
  ScriptedPlatform q;
  q.meta = regular((n - 1) * 512, static_cast<std::uint64_t>(n - 1));
  q.block = 512;
  for (std::int64_t i = 0; i + 1 < n; ++i) {
    q.seeks.push_back(i * 512);
    q.runs.push_back(PhysicalRun{i * 1024, 512});
  }
  auto r = map_file(q, -1, "f", q.meta);
  ASSERT_EQ(message(r), "ok");
  // Exactly kMaxFileExtents extents pass because the check is strictly greater than.
  EXPECT_EQ(r->size(), kMaxFileExtents);
}

}  // namespace
}  // namespace korvane::extents
