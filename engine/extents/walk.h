// Depth-first, preorder walk of one selection that never follows a link,
// stays on the root's device and keeps few directory handles open.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/extents/extents_platform.h"

namespace korvane::extents {

// Most directory handles the walk keeps open at once.
inline constexpr std::size_t kMaxOpenDirs = 10;

// One entry met by the walk. Either `error` is set (the directory at `path`
// could not be listed further; it was yielded before) or `meta` holds the
// entry's metadata or the errno of reading it.
struct WalkEntry {
  std::string path;
  // Where to open the entry without resolving `path` again: the parent's
  // open descriptor (valid until the next call to next()) and the name in it.
  int dir_fd = -1;
  std::string name;
  std::optional<int> error;
  SysResult<FileMeta> meta = std::unexpected(0);
};

class Walker {
 public:
  // Walks from `root` (an absolute, resolved path). Entries for which
  // `skip` returns true are neither yielded nor entered.
  Walker(Platform& platform, std::string root,
         std::function<bool(const std::string&)> skip);

  // The next entry in preorder, or false at the end.
  bool next(WalkEntry& out);

 private:
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  using Dir = std::unique_ptr<DIR, CloseDir>;

  struct Frame {
    std::string path;
    std::string name;  // in the parent; the whole path for the root
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    Dir dir;  // null while closed for the bound
    // Set once the handle was closed for the bound: the names not yet
    // yielded are all in `pending`, with the error that ended the listing.
    bool drained = false;
    std::deque<std::string> pending;
    std::optional<int> read_error;
  };

  // What next() should do first: enter the directory it yielded last.
  struct Descent {
    std::string path;
    std::string name;
    int parent_fd;
    FileMeta meta;
  };

  bool enter(const Descent& d, WalkEntry& out);
  // The next name of the top frame; false when it has none left or failed
  // (then `err` holds the errno).
  bool next_name(Frame& frame, std::string& name, std::optional<int>& err);
  // Reads the rest of the oldest open frame's names and closes it.
  void release_oldest();
  // Opens the top frame again from the root, checking every directory on
  // the way is still the one walked.
  std::optional<int> reopen_top();
  SysResult<UniqueFd> open_checked(int parent_fd, const std::string& name,
                                   std::uint64_t device, std::uint64_t inode);
  static int fd_of(const Frame& f) { return ::dirfd(f.dir.get()); }

  Platform& platform_;
  std::string root_;
  std::function<bool(const std::string&)> skip_;
  bool started_ = false;
  std::uint64_t root_device_ = 0;
  std::optional<Descent> descent_;
  std::vector<Frame> stack_;
  std::size_t open_ = 0;
};

}  // namespace korvane::extents
