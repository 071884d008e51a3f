/*
 * Computes how many physical bytes a set of ranges covers. Ranges are widened to whole blocks and
 * collected per device. A device's list is merged in place once it grows large. At the end each
 * device is sorted and swept once, so overlaps count only once.
 */
#include "engine/extents/extent_union.h"

#include <algorithm>

namespace korvane::extents {
namespace {

// Past this many pairs on one device, lists are merged as they grow.
constexpr std::size_t kCompactThreshold = 1 << 20;

}  // namespace

std::optional<Extent> round_to_blocks(std::int64_t offset, std::int64_t length,
                                      std::int64_t block) {
  std::int64_t end = 0;
  std::int64_t padded = 0;
  // For offset 5000, length 100 and block 4096: end is 5100 and padded is 9195, giving [4096,
  // 8192).
  if (__builtin_add_overflow(offset, length, &end) ||
      __builtin_add_overflow(end, block - 1, &padded))
    return std::nullopt;
  return Extent{offset / block * block, padded / block * block};
}

void sort_extents(std::vector<Extent>& extents) {
  std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
}

std::uint64_t union_length(const std::vector<Extent>& sorted) {
  // reach marks the furthest end counted so far; for [0,10), [5,20), [30,40) the sweep adds 10, 10
  // and 10, for a total of 30.
  std::int64_t reach = 0;
  std::uint64_t sum = 0;
  for (const auto& e : sorted) {
    if (e.end > reach) {
      sum += static_cast<std::uint64_t>(e.end - std::max(e.start, reach));
      reach = e.end;
    }
  }
  return sum;
}

void DeviceExtents::add(std::uint64_t device,
                        const std::vector<Extent>& extents) {
  auto& list = by_device_[device];
  list.extents.insert(list.extents.end(), extents.begin(), extents.end());
  // Merging only once the list has more than doubled since the last merge spreads the sorting cost
  // over the insertions.
  if (list.extents.size() > kCompactThreshold &&
      list.extents.size() > 2 * list.compacted)
    compact(list);
}

void DeviceExtents::compact(List& list) {
  auto& v = list.extents;
  sort_extents(v);
  std::size_t out = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // `<=` joins ranges that merely touch as well as ranges that overlap.
    if (out > 0 && v[i].start <= v[out - 1].end) {
      v[out - 1].end = std::max(v[out - 1].end, v[i].end);
    } else {
      v[out++] = v[i];
    }
  }
  v.resize(out);
  v.shrink_to_fit();
  list.compacted = out;
}

std::uint64_t DeviceExtents::union_bytes() {
  std::uint64_t total = 0;
  for (auto& [device, list] : by_device_) {
    // Sorting in place is why union_bytes is not const.
    sort_extents(list.extents);
    total += union_length(list.extents);
  }
  return total;
}

}  // namespace korvane::extents
