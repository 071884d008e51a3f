// The few operating-system calls a measurement makes, behind one interface:
// the Linux implementation serves them with statx and FIEMAP, a macOS one
// with lstat, st_flags and F_LOG2PHYS_EXT. Tests wrap it to inject faults.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/fd.h"

namespace korvane::extents {

// A failed call's errno value.
template <class T>
using SysResult = std::expected<T, int>;

enum class FileKind { regular, directory, other };

// Metadata of one entry, read without following a final link.
struct FileMeta {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  FileKind kind = FileKind::other;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::int64_t size = 0;
  std::uint64_t blocks = 0;  // 512-byte units
  bool compressed = false;
};

// Where a file offset lies on its device.
struct PhysicalRun {
  std::int64_t device_offset = 0;     // negative when there is no address
  std::int64_t contiguous_bytes = 0;  // physically contiguous from there
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Metadata of `path`, or of `name` in the open directory `dir_fd`
  // (AT_FDCWD for a path); a final link is not followed.
  virtual SysResult<FileMeta> stat_at(int dir_fd, const std::string& name) = 0;
  // Metadata of an open file.
  virtual SysResult<FileMeta> stat_fd(int fd) = 0;
  // Opens `name` in `dir_fd` read-only, non-blocking, never through a link.
  virtual SysResult<UniqueFd> open_file_at(int dir_fd,
                                           const std::string& name) = 0;
  // Opens the directory `name` in `dir_fd` for listing; a link is refused.
  virtual SysResult<UniqueFd> open_dir_at(int dir_fd,
                                          const std::string& name) = 0;
  // The fundamental block size of the volume holding `fd`.
  virtual SysResult<std::int64_t> block_size(int fd) = 0;
  // The next data offset at or after `offset`; ENXIO when none follows.
  virtual SysResult<std::int64_t> seek_data(int fd, std::int64_t offset) = 0;
  // The device offset of file offset `offset` and the bytes physically
  // contiguous from there, at most `length`.
  virtual SysResult<PhysicalRun> log2phys(int fd, std::int64_t offset,
                                          std::int64_t length) = 0;
};

// This machine's implementation.
Platform& system_platform();

}  // namespace korvane::extents
