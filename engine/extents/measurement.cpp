/*
 * Walks the resolved selection with Walker, which skips the resolved state directory. Each regular
 * file is tallied once per device and inode: its reported 512-byte blocks, and its mapped extents
 * added to a per-device union. The time budget or the file cap stops the walk with a message.
 * Enumeration, metadata and mapping failures each add a message and the walk continues. Directory
 * mtimes recorded on the way are checked again at the end. Any message makes the result
 * incomplete. In that case the unique and shared figures are null, while the observed bytes are
 * still reported.
 */
#include "engine/extents/measurement.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "engine/extents/extent_union.h"
#include "engine/extents/file_extents.h"
#include "engine/extents/messages.h"
#include "engine/extents/walk.h"

namespace korvane::extents {
namespace {

Result<std::string> resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(
      ::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail(os_error_text(errno));
  return std::string(real.get());
}

// The problems met, in order: the first few kept, all of them counted.
class Messages {
 public:
  void add(std::string text) {
    ++count_;
    if (listed_.size() < kListedMessages) listed_.push_back(std::move(text));
  }
  bool empty() const { return count_ == 0; }
  Json listed() const { return Json(listed_); }

 private:
  std::vector<std::string> listed_;
  std::uint64_t count_ = 0;
};

struct DirectorySeen {
  std::string path;
  std::int64_t mtime_sec;
  std::uint32_t mtime_nsec;
};

// Everything one measurement accumulates while it walks.
struct Tally {
  std::uint64_t files_visited = 0;
  std::uint64_t distinct_measured = 0;
  std::uint64_t reported_bytes = 0;
  // Device and inode pairs already counted, so a file reached through several hard links is
  // measured once.
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::vector<DirectorySeen> directories;
  DeviceExtents extents;
  Messages messages;
};

// Each directory that can no longer be stat'ed by its walked path, or whose mtime differs from the
// walk's reading, adds one message.
void check_directories(Platform& platform, Tally& tally) {
  for (const auto& dir : tally.directories) {
    auto now = platform.stat_at(AT_FDCWD, dir.path);
    if (!now || now->mtime_sec != dir.mtime_sec ||
        now->mtime_nsec != dir.mtime_nsec)
      tally.messages.add(kDirectoryChanged);
  }
}

void visit_file(Platform& platform, const WalkEntry& entry,
                const FileMeta& meta, Tally& tally) {
  ++tally.files_visited;
  // A repeated inode still counts as visited toward the cap, but it adds no bytes and is not
  // mapped again.
  if (!tally.seen.emplace(meta.device, meta.inode).second) return;
  // Added before mapping, so a file that fails to map still counts in reported_file_blocks_bytes.
  tally.reported_bytes += meta.blocks * 512;
  auto mapped = map_file(platform, entry.dir_fd, entry.name, meta);
  if (!mapped) {
    tally.messages.add(mapped.error().text());
    return;
  }
  tally.extents.add(meta.device, *mapped);
  ++tally.distinct_measured;
}

}  // namespace

std::uint64_t clamp_file_cap(std::uint64_t max_files) {
  return std::clamp<std::uint64_t>(max_files, 1, kMaxFiles);
}

bool path_within(const std::string& path, const std::string& dir) {
  // Needed because the check below would reject "/x" under "/": the character after the
  // one-character prefix is 'x', not '/'.
  if (dir == "/") return path.starts_with('/');
  // Testing the character after the prefix keeps /a/bc out of /a/b.
  return path.starts_with(dir) &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

Result<Json> measure_selection(const std::string& path, std::uint64_t max_files,
                               const std::string& state_dir, Platform& platform,
                               const Clocks& clocks) {
  auto root = resolve(path);
  if (!root) return std::unexpected(root.error());
  auto state = resolve(state_dir);
  if (!state) return std::unexpected(state.error());

  const auto start = clocks.monotonic();
  const std::uint64_t cap = clamp_file_cap(max_files);
  Tally tally;
  Walker walker(platform, *root, [&state](const std::string& p) {
    return path_within(p, *state);
  });
  WalkEntry entry;
  while (walker.next(entry)) {
    // Checked before each entry is handled, so the entry that trips a limit is not counted; with
    // the cap at 1, one file is visited and the next entry stops the walk.
    if (clocks.monotonic() - start > kWalkBudget ||
        tally.files_visited >= cap) {
      tally.messages.add(kBudgetReached);
      break;
    }
    if (entry.error) {
      tally.messages.add(kNotEnumerated);
      continue;
    }
    if (!entry.meta) {
      tally.messages.add(kMetadataUnavailable);
      continue;
    }
    const FileMeta& meta = *entry.meta;
    if (meta.kind == FileKind::directory) {
      tally.directories.push_back({entry.path, meta.mtime_sec, meta.mtime_nsec});
    } else if (meta.kind == FileKind::regular) {
      visit_file(platform, entry, meta, tally);
    }
  }
  // Done after the walk so changes made while files were being mapped are caught.
  check_directories(platform, tally);

  const std::uint64_t observed = tally.extents.union_bytes();
  const bool complete = tally.messages.empty();
  const std::chrono::duration<double> elapsed = clocks.monotonic() - start;
  Json unique = nullptr;
  Json shared = nullptr;
  if (complete) {
    unique = observed;
    // Reported blocks beyond the union are the bytes shared between files; the result is clamped
    // at zero rather than wrapping.
    shared = tally.reported_bytes > observed ? tally.reported_bytes - observed : 0;
  }
  return Json{
      {"as_of", clocks.epoch_seconds()},
      {"complete", complete},
      {"distinct_files_measured", tally.distinct_measured},
      {"duration_seconds", elapsed.count()},
      {"errors", tally.messages.listed()},
      {"files_visited", tally.files_visited},
      {"method", kMethod},
      {"observed_data_bytes", observed},
      {"reclaimable_bytes", nullptr},
      {"reported_file_blocks_bytes", tally.reported_bytes},
      {"scope", kScope},
      {"shared_bytes_not_double_counted", shared},
      {"unique_data_bytes", unique},
  };
}

}  // namespace korvane::extents
