/*
 * Turns the items of a directory walker into catalog rows and a WalkReport. Items come from a
 * ReadAheadWalker on a second thread when it starts, otherwise from a Walker on the calling
 * thread; both apply the same leaves_out() test, so left-out entries are neither stored nor
 * entered. A directory's entry pushes a Frame, its direct children's totals are added to it, and
 * its own row is written when its directory_end arrives, after its contents, before its totals
 * pass to the parent frame. Other entries are written at once through the EntrySink, with
 * hard-link aliases counted by device and inode. Items drive the heartbeat hook; stored rows drive
 * the progress file and live line.
 */
#include "engine/scan/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "common/text.h"
#include "engine/cli/state.h"
#include "engine/scan/category.h"
#include "engine/scan/read_ahead.h"
#include "engine/scan/walker.h"

namespace korvane {
namespace {

using Clock = WalkHooks::Clock;
using namespace std::chrono_literals;

// Minimum gaps between heartbeats, progress-file writes and live-line updates.
constexpr auto kHeartbeatEvery = 1s;
constexpr auto kProgressEvery = 2s;
constexpr auto kShowEvery = 250ms;

// alias() without a copy: the Data-volume prefix is dropped from a view.
std::string_view alias_view(std::string_view path) {
  // A path under kDataVolume followed by '/' loses the prefix; the volume path itself, or one
  // merely sharing its characters, is returned whole.
  constexpr std::string_view prefix = kDataVolume;
  if (path.size() > prefix.size() && path.starts_with(prefix) &&
      path[prefix.size()] == '/')
    return path.substr(prefix.size());
  return path;
}

// True when `path` is `dir` or lies below it, compared by components.
bool within(std::string_view path, std::string_view dir) {
  // "/a" and "/a/b" are within "/a", "/ab" is not; a dir ending in '/', such as "/", accepts every
  // path it prefixes.
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || dir.ends_with('/') ||
         path[dir.size()] == '/';
}

// The path without its last component: "/a" -> "/", "/" -> "".
std::string_view parent_of(std::string_view path) {
  if (path == "/") return {};
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // "/a/b" gives "/a"; "/a" gives "/" because its slash is at index 0; a path with no slash has no
  // parent.
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string_view name_of(std::string_view path) {
  // "/a/b" gives "b"; "/" gives an empty name; a path with no slash is its own name.
  if (path == "/") return {};
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Hashes a (device, inode) key for seen_links_ by mixing both halves.
struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p)
      const {
    return std::hash<std::uint64_t>()(p.second * 0x9E3779B97F4A7C15ull ^
                                      p.first);
  }
};

// A directory met whose row is not written yet.
struct Frame {
  // The walker depth the directory was met at, used to check that a child or directory_end belongs
  // to this frame.
  std::string path;
  int depth = 0;
  Totals totals;
};

class Walk {
 public:
  // setup, sink and hooks are held by reference and state_alias_ views setup.state_dir, so all
  // must outlive the Walk.
  Walk(const WalkSetup& setup, EntrySink& sink, const WalkHooks& hooks)
      : setup_(setup),
        sink_(sink),
        hooks_(hooks),
        state_alias_(alias_view(setup.state_dir)),
        data_volume_root_(setup.root == kDataVolume),
        last_beat_(setup.start),
        last_progress_(setup.start),
        // The live line appears with the first row, then every kShowEvery.
        last_show_(setup.start - kShowEvery) {}

  Result<WalkReport> run() {
    // If the read-ahead walker cannot start, the walk falls back to the plain walker on this
    // thread.
    if (setup_.read_ahead) {
      auto ahead = ReadAheadWalker::start(
          setup_.root, setup_.max_open_dirs,
          [this](const WalkItem& it) { return leaves_out(it); });
      if (ahead) return drive(*ahead);
    }
    PlainWalker plain{Walker(setup_.root, setup_.max_open_dirs), *this};
    return drive(plain);
  }

 private:
  // The walker on this thread, told to skip what the walk leaves out.
  struct PlainWalker {
    Walker walker;
    const Walk& walk;
    bool last_left_out = false;
    // The skip must follow next() for the same item, so a left-out directory is never entered;
    // left_out() reports that choice for the item just returned.
    const WalkItem* next() {
      const WalkItem* it = walker.next();
      last_left_out =
          it && it->kind == WalkItem::Kind::entry && walk.leaves_out(*it);
      if (last_left_out) walker.skip();
      return it;
    }
    bool left_out() const { return last_left_out; }
  };

  // Entries not entered and not stored: the state directory, the Data
  // volume's excluded folders, and names that are not UTF-8 (ancestors
  // were checked when they were met; only the root is checked whole).
  // Pure, so the read-ahead thread can apply it too.
  bool leaves_out(const WalkItem& it) const {
    // Beyond the root only the last component is checked, since deeper items' ancestors already
    // passed.
    return skipped(it.path) || !is_valid_utf8(fresh_part(it));
  }

  static std::string_view fresh_part(const WalkItem& it) {
    return it.depth == 0 ? it.path : it.path.substr(it.name_start);
  }

  template <class Source>
  Result<WalkReport> drive(Source& source) {
    while (const WalkItem* it = source.next()) {
      switch (it->kind) {
        case WalkItem::Kind::error:
          note_error(it->error);
          beat();
          break;
        case WalkItem::Kind::directory_end:
          beat();
          // A directory_end whose depth differs from the top frame belongs to a directory that got
          // no frame, so the parent frame stays open.
          if (depth_ > 0 && frames_[depth_ - 1].depth == it->depth)
            finish_top(it->stat_error, it->meta);
          break;
        case WalkItem::Kind::entry:
          beat();
          // A failed sink write or progress write ends the walk with that error.
          if (auto done = entry(*it, source.left_out()); !done)
            return std::unexpected(done.error());
          break;
      }
    }
    // The walker ends every directory it entered; this only guards.
    while (depth_ > 0) {
      struct stat st;
      const Frame& top = frames_[depth_ - 1];
      if (::lstat(top.path.c_str(), &st) != 0) {
        finish_top(errno, {});
      } else {
        Metadata m;
        m.mtime = st.st_mtime;
        m.dev = st.st_dev;
        m.inode = st.st_ino;
        m.nlink = st.st_nlink;
        finish_top(0, m);
      }
    }
    return report();
  }

  void beat() {
    const auto t = hooks_.monotonic();
    if (t - last_beat_ >= kHeartbeatEvery) {
      last_beat_ = t;
      hooks_.heartbeat();
    }
  }

  void note_error(std::string_view text) {
    ++counts_.errors;
    // Every error counts, but only the first kMaxErrorExamples texts are kept, with invalid UTF-8
    // replaced.
    if (examples_.size() < kMaxErrorExamples)
      examples_.push_back(utf8_replace(text));
  }

  bool skipped(std::string_view path) const {
    // Both sides are compared without the Data-volume prefix, so the state directory is skipped
    // under either spelling; the two fixed folders apply only when the root is the Data volume.
    if (within(alias_view(path), state_alias_)) return true;
    return data_volume_root_ &&
           (path == "/System/Volumes/Data/Volumes" ||
            path == "/System/Volumes/Data/dev");
  }

  // `left_out`: leaves_out() held, and the walker was told to skip it.
  Status entry(const WalkItem& it, bool left_out) {
    const bool is_dir_entry =
        it.stat_error == 0 && it.meta.type == Metadata::Type::directory;
    if (left_out) {
      // Which of the two reasons: only names that are not UTF-8 count.
      if (!skipped(it.path))
        note_error("Non-UTF8 path omitted: " + utf8_replace(it.path));
      return {};
    }
    if (it.stat_error != 0) {
      note_error(std::string(it.path) + ": " + errno_text(it.stat_error));
      return {};
    }
    // Directories are counted when met, but their row waits for their directory_end.
    if (is_dir_entry) {
      ++counts_.directories;
      push(it.path, it.depth);
      return {};
    }
    return store(it);
  }

  void push(std::string_view path, int depth) {
    // frames_ grows only to the deepest nesting seen; slots and their strings are reused.
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.path.assign(path);  // reuses the string's capacity
    f.depth = depth;
    f.totals = {};
  }

  Status store(const WalkItem& it) {
    const Metadata& m = it.meta;
    EntryRow row;
    Totals t;
    switch (m.type) {
      case Metadata::Type::symlink:
        row.kind = "symlink";
        ++counts_.symlinks;
        break;
      case Metadata::Type::special:
        row.kind = "special";
        break;
      default:
        row.kind = "file";
        ++counts_.files;
        // The first name of a multi-link inode carries the bytes and a file count of 1; later
        // names get zero totals and count as aliases. Symlinks and special entries keep zero
        // totals.
        if (m.nlink >= 2 && !seen_links_.emplace(m.dev, m.inode).second) {
          ++counts_.hardlink_aliases;
        } else {
          // st_blocks counts 512-byte units, hence the multiplier.
          t = {m.size, m.blocks * 512, 1};
        }
        break;
    }
    const auto cls = category(alias_view(it.path));
    // name_start is just past the last slash: "/a/b" has name_start 3, giving parent "/a"; "/a"
    // has name_start 1, giving "/".
    fill_row(row, it.path,
             it.path.substr(0, it.name_start > 1 ? it.name_start - 1 : 1),
             it.path.substr(it.name_start), t, m, cls);
    if (auto added = sink_.add(row); !added) return added;

    // Totals go to the top frame only when it is this entry's direct parent.
    if (depth_ > 0 && frames_[depth_ - 1].depth == it.depth - 1)
      frames_[depth_ - 1].totals.add(t);
    category_totals(cls.category).add(t);
    counts_.logical_bytes += t.logical;
    counts_.allocated_bytes += t.allocated;
    ++counts_.rows;
    return report_progress(it.path);
  }

  Status report_progress(std::string_view path) {
    const auto t = hooks_.monotonic();
    const bool progress_due = t - last_progress_ >= kProgressEvery;
    const bool show_due = hooks_.show && t - last_show_ >= kShowEvery;
    // Nothing is reported until a gap has passed; the constructor makes the live line due on the
    // first row.
    if (!progress_due && !show_due) return {};
    const WalkProgress p{
        counts_, path,
        std::chrono::duration<double>(t - setup_.start).count()};
    if (show_due) {
      last_show_ = t;
      hooks_.show(p);
    }
    if (progress_due) {
      last_progress_ = t;
      // A write_progress error returns from store() and ends the walk.
      if (hooks_.write_progress) return hooks_.write_progress(p);
    }
    return {};
  }

  // Everything of a row but its kind: the path's parts, totals, metadata
  // and classification.
  static void fill_row(EntryRow& row, std::string_view path,
                       std::string_view parent, std::string_view name,
                       const Totals& t, const Metadata& m,
                       const Classification& cls) {
    row.path = path;
    row.parent = parent;
    row.name = name;
    row.logical = t.logical;
    row.allocated = t.allocated;
    row.files = t.files;
    row.mtime = m.mtime;
    row.dev = m.dev;
    row.inode = m.inode;
    row.nlink = m.nlink;
    row.category = cls.category;
    row.risk = cls.risk;
  }

  // Writes the top directory's row and hands its totals to its parent.
  void finish_top(int stat_error, const Metadata& m) {
    // A directory with a stat error gets no row, but its totals still pass to its parent; a failed
    // directory row is only noted as an error.
    Frame& f = frames_[--depth_];
    if (stat_error != 0) {
      note_error(errno_text(stat_error));
    } else {
      const auto cls = category(alias_view(f.path));
      EntryRow row;
      row.kind = "directory";
      fill_row(row, f.path, parent_of(f.path), name_of(f.path), f.totals, m,
               cls);
      if (auto added = sink_.add(row); !added) note_error(added.error().text());
    }
    if (depth_ > 0 && frames_[depth_ - 1].depth == f.depth - 1)
      frames_[depth_ - 1].totals.add(f.totals);
  }

  Totals& category_totals(std::string_view name) {
    for (auto& c : categories_)
      if (c.name == name) return c.totals;
    // Categories keep first-seen order, which the stable sort in report() preserves for equal
    // allocated sizes.
    categories_.push_back({name, {}});
    return categories_.back().totals;
  }

  WalkReport report() {
    WalkReport r;
    r.counts = counts_;
    r.error_examples = std::move(examples_);
    r.categories = std::move(categories_);
    std::stable_sort(r.categories.begin(), r.categories.end(),
                     [](const CategoryTotals& a, const CategoryTotals& b) {
                       return a.totals.allocated > b.totals.allocated;
                     });
    // The wall hook, when set, replaces the real clock for the completion time.
    r.completed = hooks_.wall ? hooks_.wall() : now();
    r.duration_seconds =
        std::chrono::duration<double>(hooks_.monotonic() - setup_.start)
            .count();
    return r;
  }

  const WalkSetup& setup_;
  EntrySink& sink_;
  const WalkHooks& hooks_;
  const std::string_view state_alias_;
  const bool data_volume_root_;
  Clock::time_point last_beat_, last_progress_, last_show_;

  // Entries at depth_ and above are spare slots kept for reuse.
  std::vector<Frame> frames_;  // frames_[0, depth_) are open
  std::size_t depth_ = 0;
  std::vector<CategoryTotals> categories_;
  std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, PairHash>
      seen_links_;
  WalkCounts counts_;
  std::vector<std::string> examples_;
};

}  // namespace

Result<WalkReport> walk(const WalkSetup& setup, EntrySink& sink,
                        const WalkHooks& hooks) {
  return Walk(setup, sink, hooks).run();
}

}  // namespace korvane
