/*
 * Walks a tree in preorder, returning one entry per call to next(). The first call yields the
 * root. Each later call first enters the directory yielded last, then reads the next name of the
 * top frame and stats it relative to that frame's handle. A directory is entered only if it is on
 * the root's device and, once opened by name, still has the device and inode it had when stat'ed.
 * To bound handles, entering at the limit reads the oldest open frame into pending and closes it.
 * Such a frame is reopened from the root when it is on top again.
 */
#include "engine/extents/walk.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace korvane::extents {
namespace {

// errno for a directory that is no longer the one the walk met.
constexpr int kReplaced = ESTALE;

// Avoids a doubled slash: "/" with "etc" gives "/etc", and "/a" with "b" gives "/a/b".
std::string child_path(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

bool is_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

Walker::Walker(Platform& platform, std::string root,
               std::function<bool(const std::string&)> skip)
    : platform_(platform), root_(std::move(root)), skip_(std::move(skip)) {}

bool Walker::next(WalkEntry& out) {
  if (!started_) {
    started_ = true;
    // A skipped root ends the walk with no entry at all. A root whose stat fails is still yielded,
    // with the errno in meta, and nothing below it is walked.
    if (skip_(root_)) return false;
    out = WalkEntry{root_, AT_FDCWD, root_, std::nullopt,
                    platform_.stat_at(AT_FDCWD, root_)};
    if (out.meta) {
      root_device_ = out.meta->device;
      if (out.meta->kind == FileKind::directory)
        descent_ = Descent{root_, root_, AT_FDCWD, *out.meta};
    }
    return true;
  }
  if (descent_) {
    Descent d = std::move(*descent_);
    descent_.reset();
    // Entering waits for this call so the directory is yielded before its contents. If entering
    // fails, the error entry takes the place of a child, and the next call goes on with the
    // siblings.
    if (!enter(d, out)) return true;
  }
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    std::string name;
    std::optional<int> err;
    if (!next_name(top, name, err)) {
      std::string path = top.path;
      // Only a frame whose handle is open counts against open_.
      if (top.dir) --open_;
      stack_.pop_back();
      if (err) {
        out = WalkEntry{std::move(path), -1, {}, err, std::unexpected(*err)};
        return true;
      }
      continue;
    }
    std::string path = child_path(top.path, name);
    if (skip_(path)) continue;
    // The top frame's handle is open here, because next_name reopens a closed frame before giving
    // out a name.
    const int dir_fd = fd_of(top);
    out = WalkEntry{path, dir_fd, name, std::nullopt,
                    platform_.stat_at(dir_fd, name)};
    if (out.meta && out.meta->kind == FileKind::directory &&
        out.meta->device == root_device_)
      descent_ = Descent{std::move(path), std::move(name), dir_fd, *out.meta};
    return true;
  }
  return false;
}

bool Walker::enter(const Descent& d, WalkEntry& out) {
  // Closing a handle before opening the next keeps open_ at or below kMaxOpenDirs.
  if (open_ >= kMaxOpenDirs) release_oldest();
  auto fd = open_checked(d.parent_fd, d.name, d.meta.device, d.meta.inode);
  DIR* dir = fd ? ::fdopendir(fd->get()) : nullptr;
  if (!dir) {
    int err = fd ? errno : fd.error();
    out = WalkEntry{d.path, -1, {}, err, std::unexpected(err)};
    return false;
  }
  // The DIR now owns the descriptor, and CloseDir closes it. On the failure path above, the
  // UniqueFd still owns the descriptor and closes it.
  fd->release();
  Frame frame;
  frame.path = d.path;
  frame.name = d.name;
  frame.device = d.meta.device;
  frame.inode = d.meta.inode;
  frame.dir.reset(dir);
  stack_.push_back(std::move(frame));
  ++open_;
  return true;
}

bool Walker::next_name(Frame& frame, std::string& name,
                       std::optional<int>& err) {
  if (frame.drained) {
    // Every remaining name was read before the handle was closed.
    if (frame.pending.empty()) {
      err = frame.read_error;
      return false;
    }
    if (!frame.dir) {
      if (auto failed = reopen_top()) {
        err = failed;
        return false;
      }
    }
    name = std::move(frame.pending.front());
    frame.pending.pop_front();
    return true;
  }
  for (;;) {
    // readdir returns null both at the end and on failure; errno tells the two apart only if it is
    // cleared first.
    errno = 0;
    const dirent* ent = ::readdir(frame.dir.get());
    if (!ent) {
      if (errno != 0) err = errno;
      return false;
    }
    if (is_dot(ent->d_name)) continue;
    name = ent->d_name;
    return true;
  }
}

void Walker::release_oldest() {
  // Scans from the bottom of the stack, so the frame closed is the oldest one still open.
  for (auto& frame : stack_) {
    if (!frame.dir) continue;
    // A frame opened again after draining has nothing left to read.
    while (!frame.drained) {
      errno = 0;
      const dirent* ent = ::readdir(frame.dir.get());
      if (!ent) {
        if (errno != 0) frame.read_error = errno;
        frame.drained = true;
        break;
      }
      if (!is_dot(ent->d_name)) frame.pending.emplace_back(ent->d_name);
    }
    frame.dir.reset();
    --open_;
    return;
  }
}

std::optional<int> Walker::reopen_top() {
  // Closed frames always form the bottom of the stack, so the chain starts
  // at the root. At most two handles are open while it runs.
  UniqueFd fd;
  for (const auto& frame : stack_) {
    const int parent = fd ? fd.get() : AT_FDCWD;
    // Opens each frame by name under the one before, and the root frame's whole path from the
    // working directory, checking each directory. Assigning fd closes the previous handle.
    auto next = open_checked(parent, frame.name, frame.device, frame.inode);
    if (!next) return next.error();
    fd = std::move(*next);
  }
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return errno;
  fd.release();
  stack_.back().dir.reset(dir);
  ++open_;
  return std::nullopt;
}

SysResult<UniqueFd> Walker::open_checked(int parent_fd, const std::string& name,
                                         std::uint64_t device,
                                         std::uint64_t inode) {
  auto fd = platform_.open_dir_at(parent_fd, name);
  if (!fd) return fd;
  auto meta = platform_.stat_fd(fd->get());
  if (!meta) return std::unexpected(meta.error());
  // A directory renamed away and replaced between its stat and this open has another device or
  // inode. It is reported as ESTALE instead of being entered.
  if (meta->device != device || meta->inode != inode)
    return std::unexpected(kReplaced);
  return fd;
}

}  // namespace korvane::extents
