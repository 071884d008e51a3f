// Linux: statx for metadata (the compressed flag is an attribute there) and
// FS_IOC_FIEMAP for the physical address of a file offset.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <new>

#include "engine/extents/extents_platform.h"

namespace korvane::extents {
namespace {

// The fields statx is asked to fill. to_meta also reads the device numbers and the attribute
// words, which have no mask bit of their own.
constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_INO |
                                STATX_SIZE | STATX_BLOCKS | STATX_MTIME;

// Symbolic links, devices, sockets and pipes all map to FileKind::other. compressed is set only
// when the filesystem reports that it supports the attribute (stx_attributes_mask) and the file
// has it.
FileMeta to_meta(const struct statx& sx) {
  FileMeta m;
  m.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  m.inode = sx.stx_ino;
  m.kind = S_ISREG(sx.stx_mode)   ? FileKind::regular
           : S_ISDIR(sx.stx_mode) ? FileKind::directory
                                  : FileKind::other;
  m.mtime_sec = sx.stx_mtime.tv_sec;
  m.mtime_nsec = sx.stx_mtime.tv_nsec;
  m.size = static_cast<std::int64_t>(sx.stx_size);
  m.blocks = sx.stx_blocks;
  m.compressed = (sx.stx_attributes_mask & STATX_ATTR_COMPRESSED) &&
                 (sx.stx_attributes & STATX_ATTR_COMPRESSED);
  return m;
}

SysResult<FileMeta> do_statx(int dir_fd, const char* name, int flags) {
  struct statx sx {};
  // Every failure returns the errno of statx. AT_STATX_SYNC_AS_STAT asks for the same freshness as
  // plain stat.
  if (::statx(dir_fd, name, flags | AT_STATX_SYNC_AS_STAT, kStatxMask, &sx) != 0)
    return std::unexpected(errno);
  return to_meta(sx);
}

SysResult<UniqueFd> open_at(int dir_fd, const std::string& name, int flags) {
  // Every open gets close-on-exec. O_NOFOLLOW makes the open fail when the last component of name
  // is a symbolic link, so a link swapped in for a directory is not followed.
  int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// Extents that carry no usable physical address.
constexpr std::uint32_t kNoAddress =
    FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
    FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED |
    FIEMAP_EXTENT_ENCODED;

// How many extents one FIEMAP call fetches; later ones extend the run when
// they continue it both logically and physically.
constexpr std::size_t kBatch = 32;

class LinuxPlatform final : public Platform {
 public:
  SysResult<FileMeta> stat_at(int dir_fd, const std::string& name) override {
    // Follows no trailing link and triggers no automount, so a link is described itself and comes
    // back as FileKind::other.
    return do_statx(dir_fd, name.c_str(),
                    AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT);
  }

  SysResult<FileMeta> stat_fd(int fd) override {
    // With AT_EMPTY_PATH and an empty name, statx describes fd itself. This lets an opened
    // directory be compared with the entry it was opened for.
    return do_statx(fd, "", AT_EMPTY_PATH);
  }

  SysResult<UniqueFd> open_file_at(int dir_fd,
                                   const std::string& name) override {
    // O_NONBLOCK keeps an open of a FIFO from waiting for a writer. O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    return open_at(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  }

  SysResult<UniqueFd> open_dir_at(int dir_fd,
                                  const std::string& name) override {
    return open_at(dir_fd, name, O_RDONLY | O_DIRECTORY);
  }

  SysResult<std::int64_t> block_size(int fd) override {
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) != 0) return std::unexpected(errno);
    // f_frsize is the filesystem's fundamental block size. A size too large for int64 is returned
    // as a successful 0, not as an error.
    if (vfs.f_frsize > static_cast<unsigned long>(
                           std::numeric_limits<std::int64_t>::max()))
      return 0;  // out of every supported range
    return static_cast<std::int64_t>(vfs.f_frsize);
  }

  SysResult<std::int64_t> seek_data(int fd, std::int64_t offset) override {
    // Returns the first offset at or after offset that holds data, skipping holes. Past the last
    // data, lseek fails and its errno is returned.
    off_t at = ::lseek(fd, offset, SEEK_DATA);
    if (at < 0) return std::unexpected(errno);
    return at;
  }

  SysResult<PhysicalRun> log2phys(int fd, std::int64_t offset,
                                  std::int64_t length) override {
    // struct fiemap ends in a flexible array: the extents follow it.
    alignas(struct fiemap) std::array<
        unsigned char, sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent)>
        buffer{};
    // The buffer holds the header and kBatch extent records. FIEMAP_FLAG_SYNC flushes the file's
    // dirty data before mapping.
    auto* map = new (buffer.data()) ::fiemap{};
    map->fm_start = static_cast<std::uint64_t>(offset);
    map->fm_length = static_cast<std::uint64_t>(length);
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kBatch;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return std::unexpected(errno);

    // Returned when offset lies in a hole, beyond the mapped extents, or in an extent with no
    // usable address.
    const PhysicalRun none{-1, 0};
    const std::uint64_t want = static_cast<std::uint64_t>(offset);
    const auto* ext = map->fm_extents;
    // fm_mapped_extents counts the records the kernel filled, clamped to the buffer's capacity.
    const std::size_t n = std::min<std::size_t>(map->fm_mapped_extents, kBatch);
    std::size_t i = 0;
    while (i < n && ext[i].fe_logical + ext[i].fe_length <= want) ++i;
    if (i == n || ext[i].fe_logical > want || (ext[i].fe_flags & kNoAddress))
      return none;

    // Unwritten (preallocated) extents are never merged with written ones, so the run keeps one
    // written state.
    const std::uint64_t unwritten = ext[i].fe_flags & FIEMAP_EXTENT_UNWRITTEN;
    std::uint64_t logical_end = ext[i].fe_logical + ext[i].fe_length;
    std::uint64_t physical_end = ext[i].fe_physical + ext[i].fe_length;
    for (std::size_t j = i + 1; j < n; ++j) {
      // Merging stops at the first logical gap, physical jump, addressless extent or change of
      // written state. Extents beyond the one batch are not looked at.
      if (ext[j].fe_logical != logical_end ||
          ext[j].fe_physical != physical_end ||
          (ext[j].fe_flags & kNoAddress) ||
          (ext[j].fe_flags & FIEMAP_EXTENT_UNWRITTEN) != unwritten)
        break;
      logical_end += ext[j].fe_length;
      physical_end += ext[j].fe_length;
    }

    // Example: an extent at logical 8192, physical 1000000, length 16384 and offset 10000 gives
    // address 1001808. Unmerged, the run is 8192 + 16384 - 10000 = 14576 bytes, or length if that
    // is shorter.
    const std::uint64_t address = ext[i].fe_physical + (want - ext[i].fe_logical);
    constexpr auto kMax =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (address > kMax) return none;
    const std::uint64_t run =
        std::min(logical_end - want, static_cast<std::uint64_t>(length));
    return PhysicalRun{static_cast<std::int64_t>(address),
                       static_cast<std::int64_t>(std::min(run, kMax))};
  }
};

}  // namespace

Platform& system_platform() {
  // One instance per process, created on the first call; C++ makes that initialization
  // thread-safe.
  static LinuxPlatform platform;
  return platform;
}

}  // namespace korvane::extents
