// Physical byte ranges and the size of their union.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace korvane::extents {

// A physical byte range [start, end) on one device.
struct Extent {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

// The range of `length` bytes at `offset`, widened to whole blocks of
// `block` bytes (a power of two). Empty when the end overflows.
std::optional<Extent> round_to_blocks(std::int64_t offset, std::int64_t length,
                                      std::int64_t block);

// Sorts by start, then end.
void sort_extents(std::vector<Extent>& extents);

// Bytes covered by sorted `extents`; overlapping and adjacent ranges count
// once.
std::uint64_t union_length(const std::vector<Extent>& sorted);

// Extents kept apart per device, since physical offsets compare only within
// one device.
class DeviceExtents {
 public:
  void add(std::uint64_t device, const std::vector<Extent>& extents);
  // The union over every device.
  std::uint64_t union_bytes();

 private:
  struct List {
    std::vector<Extent> extents;
    std::size_t compacted = 0;  // size after the last merge
  };
  // Merges overlapping and adjacent ranges in place, so memory stays
  // proportional to the union's fragments rather than to every clone.
  static void compact(List& list);

  std::map<std::uint64_t, List> by_device_;
};

}  // namespace korvane::extents
