/*
 * Tests the extent arithmetic: rounding a byte range out to whole blocks, measuring the union of
 * sorted extents, and accumulating extents per device. Extents appear as {start, end} pairs with
 * an exclusive end, as the gap case's 4096 + 4096 = 8192 shows.
 */
#include "engine/extents/extent_union.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvane::extents {
namespace {

// 4097 + 100 ends at 4197, so the start drops to 4096 and the end rises to 8192; 8191 + 2 crosses
// a boundary and spans 4096 to 12288.
TEST(RoundToBlocks, WidensToWholeBlocks) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t offset, length, block;
    std::optional<Extent> want;
  } cases[] = {
      {4097, 100, 4096, Extent{4096, 8192}},
      {4096, 4096, 4096, Extent{4096, 8192}},
      {0, 1, 512, Extent{0, 512}},
      {8191, 2, 4096, Extent{4096, 12288}},
      {kMax - 10, 11, 512, std::nullopt},   // offset + length overflows
      {kMax - 100, 50, 4096, std::nullopt}, // the padding to a block overflows
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to_blocks(c.offset, c.length, c.block), c.want)
        << c.offset << "+" << c.length << " in blocks of " << c.block;
  }
}

TEST(UnionLength, CountsOverlapsAndAdjacencyOnce) {
  struct Case {
    const char* name;
    std::vector<Extent> extents;
    std::uint64_t want;
  } cases[] = {
      {"empty", {}, 0},
      {"overlap then adjacent", {{0, 8192}, {4096, 12288}, {12288, 16384}}, 16384},
      {"nested", {{0, 16384}, {4096, 8192}}, 16384},
      {"identical clones", {{4096, 8192}, {4096, 8192}}, 4096},
      {"gap", {{0, 4096}, {8192, 12288}}, 8192},
      {"unsorted input", {{8192, 12288}, {0, 8192}, {4096, 4096 * 5}}, 20480},
  };
  for (auto& c : cases) {
    // union_length is given sorted input, so each case is sorted first; in the unsorted case
    // {4096, 20480} covers the other two, giving 20480.
    sort_extents(c.extents);
    EXPECT_EQ(union_length(c.extents), c.want) << c.name;
  }
}

TEST(DeviceExtents, NeverMergesAcrossDevices) {
  DeviceExtents all;
  all.add(1, {{0, 8192}});
  all.add(2, {{0, 8192}});
  all.add(1, {{4096, 12288}});
  // Device 1 merges into 0..12288, while device 2 keeps its own 8192 bytes at the same offsets.
  EXPECT_EQ(all.union_bytes(), 12288u + 8192u);
}

TEST(DeviceExtents, CompactionKeepsTheUnion) {
  // Enough clones of a few ranges to trigger merging while adding.
  DeviceExtents all;
  for (int i = 0; i < 600000; ++i) {
    // Bases sit 8192 apart, so each base's adjacent 4096- and 2048-byte pieces form one 6144-byte
    // run with a 2048-byte gap after it.
    const std::int64_t base = (i % 1000) * 8192;
    all.add(7, {{base, base + 4096}, {base + 4096, base + 6144}});
  }
  EXPECT_EQ(all.union_bytes(), 1000u * 6144u);
}

}  // namespace
}  // namespace korvane::extents
