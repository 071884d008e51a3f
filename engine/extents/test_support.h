// Helpers for the extents tests: a private temporary tree and a platform
// that forwards to the real one unless a test overrides a call.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/temp_dir.h"
#include "engine/extents/extents_platform.h"

namespace korvane::extents {

// A temporary tree with shorthands for building it.
class TempTree {
 public:
  // The tree's own directory; every path() result lies under it.
  const std::string& root() const { return dir_.path(); }
  // rel is relative to root(); for example, path("a/y") names the file y inside a.
  std::string path(const std::string& rel) const { return dir_ / rel; }
  void dir(const std::string& rel) const {
    // Creates any missing parents and does nothing when the directory already exists.
    std::filesystem::create_directories(path(rel));
  }
  void file(const std::string& rel, std::size_t bytes) const {
    // Writes exactly bytes copies of 'x', replacing any earlier content. The parent directory must
    // already exist.
    std::ofstream out(path(rel), std::ios::binary);
    out << std::string(bytes, 'x');
  }

 private:
  korvane::testing::TempDir dir_{"korvane-extents"};
};

// Passes every call to the process-wide LinuxPlatform from system_platform(). A test subclass
// overrides only the call it wants to disturb, as SwappingPlatform and RefusingPlatform do with
// open_dir_at.
class ForwardingPlatform : public Platform {
 public:
  SysResult<FileMeta> stat_at(int dir_fd, const std::string& name) override {
    return real().stat_at(dir_fd, name);
  }
  SysResult<FileMeta> stat_fd(int fd) override { return real().stat_fd(fd); }
  SysResult<UniqueFd> open_file_at(int dir_fd,
                                   const std::string& name) override {
    return real().open_file_at(dir_fd, name);
  }
  SysResult<UniqueFd> open_dir_at(int dir_fd,
                                  const std::string& name) override {
    return real().open_dir_at(dir_fd, name);
  }
  SysResult<std::int64_t> block_size(int fd) override {
    return real().block_size(fd);
  }
  SysResult<std::int64_t> seek_data(int fd, std::int64_t offset) override {
    return real().seek_data(fd, offset);
  }
  SysResult<PhysicalRun> log2phys(int fd, std::int64_t offset,
                                  std::int64_t length) override {
    return real().log2phys(fd, offset, length);
  }

 private:
  static Platform& real() { return system_platform(); }
};

}  // namespace korvane::extents
