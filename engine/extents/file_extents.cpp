/*
 * Maps one regular file to its physical extents. Compressed files are refused; the rest are opened
 * and their volume block size is checked. A loop then alternates seek_data and log2phys over each
 * data region, rounding every physical run out to whole blocks. The sorted extents' union must
 * equal the walk's 512-byte block count. A final stat_fd must match the walk's metadata, so a file
 * that changed while being mapped is rejected. Each failure returns the message text the
 * measurement records.
 */
#include "engine/extents/file_extents.h"

#include <cerrno>

#include "engine/extents/messages.h"

namespace korvane::extents {
namespace {

constexpr std::int64_t kMinBlock = 512;
constexpr std::int64_t kMaxBlock = 1048576;

std::unexpected<Error> os_fail(int err) { return fail(os_error_text(err)); }

bool usable_block(std::int64_t b) {
  // Accepts powers of two from 512 to 1 MiB; b & (b - 1) clears the lowest set bit, so it is zero
  // only for a power of two, and 3072 fails.
  return b >= kMinBlock && b <= kMaxBlock && (b & (b - 1)) == 0;
}

bool same_file(const FileMeta& a, const FileMeta& b) {
  // The kind and the compressed flag are not compared.
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec &&
         a.blocks == b.blocks;
}

// Appends the physical runs of every data region of `fd`.
Status map_data(Platform& platform, int fd, std::int64_t size,
                std::int64_t block, std::vector<Extent>& out) {
  std::int64_t offset = 0;
  while (offset < size) {
    auto data = platform.seek_data(fd, offset);
    if (!data) {
      // ENXIO means no data follows the offset, such as when the rest of the file is a hole, and
      // it ends the walk normally.
      if (data.error() == ENXIO) return {};
      return os_fail(data.error());
    }
    const std::int64_t at = *data;
    // Asks for at most the bytes left to the end of the file; the run may stop short at a physical
    // break or a hole.
    auto run = platform.log2phys(fd, at, size - at);
    if (!run) return os_fail(run.error());
    if (run->device_offset < 0 || run->contiguous_bytes < 1)
      return fail(kNoPhysicalExtent);
    auto extent = round_to_blocks(run->device_offset, run->contiguous_bytes, block);
    if (!extent) return fail(kExtentOverflow);
    out.push_back(*extent);
    if (out.size() > kMaxFileExtents) return fail(kExtentBudget);
    // The next seek resumes where this run ended.
    if (__builtin_add_overflow(at, run->contiguous_bytes, &offset))
      return fail(kExtentOverflow);
  }
  return {};
}

}  // namespace

Result<std::vector<Extent>> map_file(Platform& platform, int dir_fd,
                                     const std::string& name,
                                     const FileMeta& walked) {
  if (walked.compressed) return fail(kCompressed);
  auto fd = platform.open_file_at(dir_fd, name);
  if (!fd) return os_fail(fd.error());

  auto block = platform.block_size(fd->get());
  if (!block) return fail(kGranularityUnavailable);
  if (!usable_block(*block)) return fail(kGranularityUnsupported);

  std::vector<Extent> extents;
  if (walked.size >= 1) {
    if (auto mapped = map_data(platform, fd->get(), walked.size, *block, extents);
        !mapped)
      return std::unexpected(mapped.error());
  }
  sort_extents(extents);
  // blocks counts 512-byte units, so 8 blocks must map to exactly 4096 bytes.
  if (union_length(extents) != walked.blocks * 512) return fail(kNotReconciled);

  auto now = platform.stat_fd(fd->get());
  if (!now) return os_fail(now.error());
  if (!same_file(walked, *now)) return fail(kFileChanged);
  return extents;
}

}  // namespace korvane::extents
