// Linux walker: openat relative to the parent's descriptor (never a full
// path, so a directory swapped for a link is not followed), getdents64 into
// a large buffer, statx relative to the directory descriptor.
#include "engine/scan/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace korvane {
namespace {

constexpr std::size_t kDirBufferSize = 64 * 1024;
constexpr unsigned kStatMask = STATX_TYPE | STATX_MODE | STATX_NLINK |
                               STATX_INO | STATX_SIZE | STATX_BLOCKS |
                               STATX_MTIME;
constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Metadata to_metadata(const struct statx& sx) {
  Metadata m;
  switch (sx.stx_mode & S_IFMT) {
    case S_IFREG: m.type = Metadata::Type::file; break;
    case S_IFDIR: m.type = Metadata::Type::directory; break;
    case S_IFLNK: m.type = Metadata::Type::symlink; break;
    default: m.type = Metadata::Type::special; break;
  }
  m.size = sx.stx_size;
  m.blocks = sx.stx_blocks;
  m.mtime = sx.stx_mtime.tv_sec;
  m.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  m.inode = sx.stx_ino;
  m.nlink = sx.stx_nlink;
  return m;
}

bool is_mount_root(const struct statx& sx) {
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
         (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// statx of `name` in `dirfd` (or of `dirfd` itself for an empty name),
// never following a final link or triggering an automount.
int read_stat(int dirfd, const char* name, struct statx& sx) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT |
                    (*name == '\0' ? AT_EMPTY_PATH : 0);
  return ::statx(dirfd, name, flags, kStatMask, &sx) == 0 ? 0 : errno;
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

struct Walker::State {
  // One directory being listed.
  struct Level {
    UniqueFd fd;               // closed when spilled, reopened on return
    std::size_t path_len = 0;  // its path is path.substr(0, path_len)
    int depth = 0;
    std::uint64_t dev = 0, inode = 0;  // identity, checked on reopen
    std::unique_ptr<char[]> buf;       // getdents64 records
    std::size_t buf_len = 0, buf_pos = 0;
    bool eof = false;
    bool spilled = false;    // names below come from memory
    std::string names;       // (d_type byte, name, NUL)* once spilled
    std::size_t names_pos = 0;
    int read_error = 0;      // listing failed; reported at the end
    bool gone = false;       // could not be reopened; no more names
  };

  std::string root;
  int max_open;
  std::string path;         // path of the current item
  std::vector<Level> levels;
  std::vector<std::unique_ptr<char[]>> spare_buffers;
  WalkItem item;
  std::string error_text;
  std::uint64_t root_dev = 0;
  bool started = false;

  // Set after an entry that is a directory to enter on the next call.
  bool pending_enter = false;
  bool pending_mount_root = false;
  // An item queued behind the one just returned.
  bool pending_end = false;
  WalkItem queued_end;
  bool pending_pop = false;

  State(std::string r, int m) : root(std::move(r)), max_open(m) {}

  int open_count() const {
    int n = 0;
    for (const auto& l : levels) n += l.fd ? 1 : 0;
    return n;
  }

  std::unique_ptr<char[]> take_buffer() {
    if (spare_buffers.empty())
      return std::make_unique<char[]>(kDirBufferSize);
    auto b = std::move(spare_buffers.back());
    spare_buffers.pop_back();
    return b;
  }

  void give_buffer(std::unique_ptr<char[]> b) {
    if (b) spare_buffers.push_back(std::move(b));
  }

  const WalkItem* error_item(std::string_view what, std::size_t len, int err,
                             std::string_view detail = {}) {
    error_text.assign(what);
    error_text.append(path, 0, len);
    error_text += ": ";
    if (detail.empty())
      error_text += errno_text(err);
    else
      error_text += detail;
    item = WalkItem{};
    item.kind = WalkItem::Kind::error;
    item.path = std::string_view(path).substr(0, len);
    item.error = error_text;
    return &item;
  }

  // A directory_end for the directory whose path is path[0, len).
  WalkItem end_item(std::size_t len, int depth, int err, const Metadata& m) {
    WalkItem e;
    e.kind = WalkItem::Kind::directory_end;
    e.path = std::string_view(path).substr(0, len);
    const auto slash = e.path.rfind('/');
    e.name_start = slash == std::string_view::npos ? 0 : slash + 1;
    e.depth = depth;
    e.stat_error = err;
    e.meta = m;
    return e;
  }

  // Reads the rest of `l`'s names into memory and closes its descriptor.
  void spill(Level& l) {
    for (;;) {
      while (l.buf_pos < l.buf_len) {
        auto* d = reinterpret_cast<struct dirent64*>(l.buf.get() + l.buf_pos);
        l.buf_pos += d->d_reclen;
        if (is_dot_or_dotdot(d->d_name)) continue;
        l.names += static_cast<char>(d->d_type);
        l.names.append(d->d_name);
        l.names += '\0';
      }
      if (l.eof) break;
      const ssize_t n = ::getdents64(l.fd.get(), l.buf.get(), kDirBufferSize);
      if (n <= 0) {
        if (n < 0) l.read_error = errno;
        l.eof = true;
        break;
      }
      l.buf_len = static_cast<std::size_t>(n);
      l.buf_pos = 0;
    }
    l.spilled = true;
    l.fd.reset();
    give_buffer(std::move(l.buf));
  }

  // The next name of `l` with its d_type, or nullptr at its end.
  const char* next_name(Level& l, unsigned char& dtype) {
    if (l.gone) return nullptr;
    if (l.spilled) {
      while (l.names_pos < l.names.size()) {
        dtype = static_cast<unsigned char>(l.names[l.names_pos]);
        const char* name = l.names.data() + l.names_pos + 1;
        l.names_pos += 2 + std::strlen(name);
        return name;
      }
      return nullptr;
    }
    for (;;) {
      while (l.buf_pos < l.buf_len) {
        auto* d = reinterpret_cast<struct dirent64*>(l.buf.get() + l.buf_pos);
        l.buf_pos += d->d_reclen;
        if (is_dot_or_dotdot(d->d_name)) continue;
        dtype = d->d_type;
        return d->d_name;
      }
      if (l.eof) return nullptr;
      const ssize_t n = ::getdents64(l.fd.get(), l.buf.get(), kDirBufferSize);
      if (n <= 0) {
        if (n < 0) l.read_error = errno;
        l.eof = true;
        return nullptr;
      }
      l.buf_len = static_cast<std::size_t>(n);
      l.buf_pos = 0;
    }
  }

  // Opens the directory at path[0, len) again by walking down from the
  // root, one no-follow component at a time.
  UniqueFd reopen_from_root(std::size_t len) {
    UniqueFd fd(::open(root.c_str(), kOpenDirFlags));
    std::size_t i = root.size();
    while (fd && i < len) {
      while (i < len && path[i] == '/') ++i;
      std::size_t j = path.find('/', i);
      if (j == std::string::npos || j > len) j = len;
      const std::string name = path.substr(i, j - i);
      fd.reset(::openat(fd.get(), name.c_str(), kOpenDirFlags));
      i = j;
    }
    return fd;
  }

  // Removes the finished top level; gives the new top its descriptor back
  // if it was spilled. Returns an error item when that fails.
  const WalkItem* pop() {
    Level done = std::move(levels.back());
    levels.pop_back();
    give_buffer(std::move(done.buf));
    if (levels.empty()) return nullptr;
    Level& top = levels.back();
    path.resize(top.path_len);
    if (top.fd || top.gone) return nullptr;
    UniqueFd fd(::openat(done.fd.get(), "..", kOpenDirFlags));
    struct statx sx;
    auto same = [&](const UniqueFd& f) {
      return f && read_stat(f.get(), "", sx) == 0 &&
             to_metadata(sx).dev == top.dev && sx.stx_ino == top.inode;
    };
    if (!same(fd)) fd = reopen_from_root(top.path_len);
    done.fd.reset();
    if (!same(fd)) {
      top.gone = true;
      top.names.clear();
      return error_item("Cannot return to directory ", top.path_len, 0,
                        "it was moved or removed during the scan");
    }
    top.fd = std::move(fd);
    return nullptr;
  }

  // Enters the directory entry just returned (its path is in `path`).
  // Returns an item to produce now, or nullptr to go on listing.
  const WalkItem* enter() {
    const Metadata first = item.meta;
    const int first_error = item.stat_error;
    const int depth = item.depth;
    const std::size_t len = path.size();
    const std::size_t name_start = item.name_start;
    const bool is_root = levels.empty();
    // The end of a directory that is not entered, with its metadata read
    // again as for every finished directory.
    auto fresh_end = [&] {
      struct statx sx;
      const int err =
          is_root ? read_stat(AT_FDCWD, path.c_str(), sx)
                  : read_stat(levels.back().fd.get(), path.c_str() + name_start,
                              sx);
      return end_item(len, depth, err, err == 0 ? to_metadata(sx) : Metadata{});
    };
    auto not_entered = [&]() -> const WalkItem* {
      item = fresh_end();
      return &item;
    };
    if (!is_root && first_error == 0 &&
        (first.dev != root_dev || pending_mount_root))
      return not_entered();
    UniqueFd fd(is_root ? ::open(path.c_str(), kOpenDirFlags)
                        : ::openat(levels.back().fd.get(),
                                   path.c_str() + name_start,
                                   kOpenDirFlags));
    if (!fd) {
      const int err = errno;
      queued_end = fresh_end();
      pending_end = true;
      return error_item("Cannot read directory ", len, err);
    }
    struct statx sx;
    if (const int err = read_stat(fd.get(), "", sx); err != 0) {
      queued_end = fresh_end();
      pending_end = true;
      return error_item("Cannot read directory ", len, err);
    }
    const Metadata opened = to_metadata(sx);
    if (is_root) {
      root_dev = opened.dev;
    } else if (opened.dev != root_dev || is_mount_root(sx)) {
      return not_entered();  // another file system, seen only now
    }
    if (open_count() >= max_open) {
      for (auto& l : levels) {
        if (l.fd) {
          spill(l);
          break;
        }
      }
    }
    Level l;
    l.fd = std::move(fd);
    l.path_len = len;
    l.depth = depth;
    l.dev = opened.dev;
    l.inode = opened.inode;
    l.buf = take_buffer();
    levels.push_back(std::move(l));
    return nullptr;
  }

  const WalkItem* next() {
    if (!started) {
      started = true;
      path = root;
      item = WalkItem{};
      item.path = path;
      const auto slash = path.rfind('/');
      item.name_start = slash == std::string::npos ? 0 : slash + 1;
      struct statx sx;
      item.stat_error = read_stat(AT_FDCWD, path.c_str(), sx);
      if (item.stat_error == 0) {
        item.meta = to_metadata(sx);
        root_dev = item.meta.dev;
      }
      pending_enter =
          item.stat_error != 0 || item.meta.type == Metadata::Type::directory;
      pending_mount_root = false;
      return &item;
    }
    if (pending_enter) {
      pending_enter = false;
      if (const WalkItem* out = enter()) return out;
    }
    if (pending_end) {
      pending_end = false;
      item = queued_end;
      return &item;
    }
    if (pending_pop) {
      pending_pop = false;
      if (const WalkItem* out = pop()) return out;
    }
    while (!levels.empty()) {
      Level& top = levels.back();
      path.resize(top.path_len);
      unsigned char dtype = DT_UNKNOWN;
      const char* name = next_name(top, dtype);
      if (!name) {
        // Done listing: report a failed read, then the end with fresh
        // metadata of the directory itself.
        int err = top.gone ? ESTALE : 0;
        Metadata m;
        struct statx sx;
        if (err == 0) err = read_stat(top.fd.get(), "", sx);
        if (err == 0) m = to_metadata(sx);
        queued_end = end_item(top.path_len, top.depth, err, m);
        pending_pop = true;
        if (top.read_error != 0) {
          // The read error first; the end and the pop follow in order.
          pending_end = true;
          return error_item("Cannot read directory ", top.path_len,
                            std::exchange(top.read_error, 0));
        }
        item = queued_end;
        return &item;
      }
      if (path.back() != '/') path += '/';
      const std::size_t name_start = path.size();
      path.append(name);
      item = WalkItem{};
      item.path = path;
      item.name_start = name_start;
      item.depth = top.depth + 1;
      struct statx sx;
      item.stat_error = read_stat(top.fd.get(), name, sx);
      if (item.stat_error == 0) {
        item.meta = to_metadata(sx);
        pending_enter = item.meta.type == Metadata::Type::directory;
        pending_mount_root = is_mount_root(sx);
      } else {
        pending_enter = dtype == DT_DIR;
        pending_mount_root = false;
      }
      return &item;
    }
    return nullptr;
  }

};

Walker::Walker(std::string root, int max_open_dirs)
    : state_(std::make_unique<State>(std::move(root), max_open_dirs)) {}

Walker::~Walker() = default;

const WalkItem* Walker::next() {
  return state_->next();
}

void Walker::skip() { state_->pending_enter = false; }

int Walker::open_dirs() const { return state_->open_count(); }

}  // namespace korvane
