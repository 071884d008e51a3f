// The directory walker: depth-first, preorder, one device, never follows a
// symbolic link, at most kMaxOpenDirs directory descriptors open. It reads
// metadata only. The Linux implementation is walker_linux.cpp; another
// platform supplies its own file behind this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane {

inline constexpr int kMaxOpenDirs = 10;

// What one metadata read (not following a final link) returned.
struct Metadata {
  enum class Type : std::uint8_t { file, directory, symlink, special };
  Type type = Type::special;
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;  // 512-byte units
  std::int64_t mtime = 0;    // seconds part
  std::uint64_t dev = 0;
  std::uint64_t inode = 0;
  std::uint64_t nlink = 0;
};

struct WalkItem {
  enum class Kind {
    entry,          // an entry met; `meta` is valid when `stat_error` is 0
    directory_end,  // a reported directory is done; `meta` is re-read now
    error,          // the walker could not read a directory; see `error`
  };
  Kind kind = Kind::entry;
  std::string_view path;   // bytes; valid until the next call to next()
  std::size_t name_start = 0;  // where the final name starts in `path`
  int depth = 0;           // the root is 0
  int stat_error = 0;      // errno of the metadata read, or 0
  Metadata meta;
  std::string_view error;  // for Kind::error: names the path and the cause
};

class Walker {
 public:
  // Prepares a walk of `root`, which must be an absolute canonical path.
  explicit Walker(std::string root, int max_open_dirs = kMaxOpenDirs);
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  ~Walker();

  // The next item, or nullptr when the walk is over. The first item is the
  // root itself. Every directory entry that is not skipped is followed, once
  // its contents (if entered) have been produced, by a directory_end item.
  const WalkItem* next();

  // Do not enter the directory entry just returned, and produce no
  // directory_end for it.
  void skip();

  // Directory descriptors open right now (for tests of the limit).
  int open_dirs() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane
