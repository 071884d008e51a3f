/*
 * Runs one scan from lock to published index. scan() arms a watchdog and calls run_scan, which
 * takes the scan lock, validates the roots, writes a catalog to the building file through walk(),
 * stores the scan record, finishes the catalog and renames it over the index, then samples history
 * and marks progress idle. Each walk heartbeat sets the watchdog limit to the walk allowance;
 * before finishing, the limit becomes the finish allowance. When a limit passes, the watchdog
 * callback erases any live line and exits the process with code 124.
 */
#include "engine/scan/scan.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/fd.h"
#include "common/text.h"
#include "engine/cli/state.h"
#include "engine/cli/watchdog.h"
#include "engine/scan/catalog.h"
#include "engine/scan/history.h"
#include "engine/scan/live_line.h"
#include "engine/scan/walk.h"

namespace korvane {
namespace {

constexpr const char* kLockedMessage =
    "Another scan owns the index; no second scan started";
constexpr const char* kNoRootMessage = "Cannot open scan root";
constexpr const char* kCannotListMessage =
    "Cannot enumerate scan root; previous index retained";
constexpr const char* kNotDirectoryMessage = "Scan root must be a directory";
constexpr const char* kSameDirMessage =
    "Private index directory resolves to the scan root";
constexpr const char* kOtherFilesystems =
    "Other filesystems / mounted volumes (scan each explicitly)";
constexpr const char* kStalledMessage =
    "Scan stalled: no traversal progress for 120s (or finalization exceeded "
    "30m). Previous complete index retained; check filesystem availability "
    "and macOS privacy consent.";

// realpath resolves symbolic links, "." and ".." into a malloc'd buffer, freed here with
// std::free; on failure errno carries the reason.
Result<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(system_error(errno));
  return std::string(resolved.get());
}

// Locks "scan.lock" for the rest of the scan; the descriptor is the lock.
Result<UniqueFd> lock_scan(const std::string& state_dir) {
  const std::string path = join_path(state_dir, kScanLockFile);
  // O_NOFOLLOW refuses a symbolic link at the lock path; the file is created when missing and
  // never truncated.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                     0666));
  if (!fd) return std::unexpected(system_error(errno));
  // LOCK_NB makes a second scan fail at once instead of waiting; the lock holds while the returned
  // descriptor stays open, which in run_scan is until it returns or the process exits.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(Error{kLockedMessage, {errno_text(errno)}});
  if (auto owned = sudo_owner(path); !owned)
    return std::unexpected(owned.error());
  return fd;
}

struct Roots {
  std::string root;       // canonical scan root
  std::string state_dir;  // canonical StateDirectory
};

Result<Roots> check_roots(const EngineContext& ctx) {
  auto root = canonical(ctx.root);
  if (!root) return std::unexpected(wrap(kNoRootMessage, root.error()));
  {
    // Opening the root read-only is the check behind kCannotListMessage, and it runs before any
    // catalog file is touched.
    UniqueFd dir(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(Error{kCannotListMessage, {errno_text(errno)}});
    struct stat st;
    if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail(kNotDirectoryMessage);
  }
  auto state = canonical(ctx.state_dir);
  if (!state) return std::unexpected(state.error());
  // Both paths are canonical, so equal component lists mean the same directory, which is refused.
  if (path_components(*state) == path_components(*root))
    return fail(kSameDirMessage);
  return Roots{std::move(*root), std::move(*state)};
}

// The scan record with its members in their stored order.
OrderedJson scan_record(const Roots& roots, bool privileged,
                        std::int64_t started, const WalkReport& r) {
  OrderedJson categories = OrderedJson::array();
  for (const auto& c : r.categories) {
    // OrderedJson keeps insertion order, so these keys are inserted alphabetically and the record
    // members below in their stored order.
    OrderedJson object;  // keys already in byte order
    object["allocated"] = c.totals.allocated;
    object["files"] = c.totals.files;
    object["logical"] = c.totals.logical;
    object["name"] = c.name;
    categories.push_back(std::move(object));
  }
  OrderedJson record;
  record["root"] = utf8_replace(roots.root);
  record["privileged"] = privileged;
  record["started"] = started;
  record["completed"] = r.completed;
  record["duration_seconds"] = r.duration_seconds;
  record["files"] = r.counts.files;
  record["directories"] = r.counts.directories;
  record["symlinks"] = r.counts.symlinks;
  record["hardlink_aliases"] = r.counts.hardlink_aliases;
  record["logical_bytes"] = r.counts.logical_bytes;
  record["referenced_file_blocks_bytes"] = r.counts.allocated_bytes;
  record["errors"] = r.counts.errors;
  record["error_examples"] = r.error_examples;
  record["excluded"] = {utf8_replace(roots.state_dir), kOtherFilesystems};
  record["categories"] = std::move(categories);
  return record;
}

// The same value with sorted keys, as it is printed.
Json sorted(const OrderedJson& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [key, value] : v.items()) out[key] = sorted(value);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& value : v) out.push_back(sorted(value));
    return out;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // Unsigned is tested before signed because an unsigned value also counts as an integer, and
  // reading it as int64 would turn values above INT64_MAX negative.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  return nullptr;
}

Result<Json> run_scan(const EngineContext& ctx, const ScanOptions& options,
                      bool live_line, Watchdog& dog) {
  if (auto ready = init(ctx); !ready) return std::unexpected(ready.error());
  // The lock is taken before Catalog::create deletes any leftover building file, so a second scan
  // can never remove the first one's catalog.
  auto lock = lock_scan(ctx.state_dir);
  if (!lock) return std::unexpected(lock.error());
  auto roots = check_roots(ctx);
  if (!roots) return std::unexpected(roots.error());

  const std::string building = join_path(roots->state_dir, kBuildingFile);
  const std::string index = join_path(roots->state_dir, kIndexFile);
  const std::string progress_path = join_path(roots->state_dir, kProgressFile);
  auto catalog = Catalog::create(building);
  if (!catalog) return std::unexpected(catalog.error());

  WalkSetup setup;
  setup.root = roots->root;
  setup.state_dir = roots->state_dir;
  setup.read_ahead = options.read_ahead;
  // setup.start is monotonic for elapsed times; started is the wall-clock value written to the
  // record and progress file.
  setup.start = std::chrono::steady_clock::now();
  const std::int64_t started = now();
  const bool privileged = ::geteuid() == 0;
  const std::int64_t pid = ::getpid();

  // The first progress file is written before the walk, with zero counts, so a reader sees the
  // scanning state from the start.
  if (auto written = atomic_json(progress_path,
                                 Json{{"elapsed_seconds", 0},
                                      {"entries", 0},
                                      {"errors", 0},
                                      {"files", 0},
                                      {"pid", pid},
                                      {"started", started},
                                      {"state", "scanning"}});
      !written)
    return std::unexpected(written.error());

  LiveLine live(STDERR_FILENO, live_line);
  WalkHooks hooks;
  hooks.wall = [] { return now(); };
  // Each heartbeat sets the watchdog limit to the walk allowance again, so only a gap between
  // heartbeats longer than that allowance stalls the scan.
  hooks.heartbeat = [&] { dog.set_limit(options.walk_allowance); };
  hooks.write_progress = [&](const WalkProgress& p) {
    return atomic_json(
        progress_path,
        Json{{"elapsed_seconds", static_cast<std::int64_t>(p.elapsed_seconds)},
             {"entries", p.counts.rows},
             {"errors", p.counts.errors},
             {"files", p.counts.files},
             {"path", utf8_replace(p.path)},
             {"pid", pid},
             {"started", started},
             {"state", "scanning"}});
  };
  // hooks.show stays empty when JSON output was asked for or standard error is not a terminal.
  if (live.enabled()) hooks.show = [&](const WalkProgress& p) { live.show(p); };

  auto report = walk(setup, *catalog, hooks);
  // The line is erased before any error is returned, so an error message does not land on the
  // progress line.
  live.clear();
  if (!report) return std::unexpected(report.error());

  const OrderedJson record =
      scan_record(*roots, privileged, started, *report);
  if (auto stored = catalog->store_record(dump_compact(record)); !stored)
    return std::unexpected(stored.error());
  // From here the watchdog limit is the finish allowance, since finish() sends no heartbeats.
  dog.set_limit(options.finish_allowance);
  if (auto finished = catalog->finish(); !finished)
    return std::unexpected(finished.error());
  if (auto owned = sudo_owner(building); !owned)
    return std::unexpected(owned.error());
  // rename within one directory replaces the index in one step, so readers open either the
  // previous catalog or the complete new one.
  if (::rename(building.c_str(), index.c_str()) != 0)
    return std::unexpected(system_error(errno));

  // History runs after the rename because record_history reads the published catalog; a failure
  // here returns an error although the new index is already in place.
  if (auto recorded = record_history(
          HistoryInput{roots->state_dir, report->completed, roots->root},
          [] { return now(); });
      !recorded)
    return std::unexpected(recorded.error());
  if (auto written = atomic_json(progress_path,
                                 Json{{"completed", report->completed},
                                      {"entries", report->counts.rows},
                                      {"errors", report->counts.errors},
                                      {"state", "idle"}});
      !written)
    return std::unexpected(written.error());
  return sorted(record);
}

}  // namespace

void scan_stalled(bool json) {
  const std::string line =
      (json ? dump_compact(Json{{"error", kStalledMessage}, {"exit_code", 124}})
            : std::string(kStalledMessage)) +
      "\n";
  // _exit skips destructors and atexit handlers; the kernel releases the lock descriptor, and the
  // next Catalog::create removes the leftover building file.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(124);
}

Result<Json> scan(const EngineContext& ctx, const ScanOptions& options) {
  // A live line on the terminal is erased before the stall message.
  const bool live = !options.json && ::isatty(STDERR_FILENO);
  // The callback writes the erase sequence itself because the LiveLine exists only inside
  // run_scan.
  Watchdog dog(options.walk_allowance, [json = options.json, live] {
    if (live) {
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, "\r\x1b[K", 4);
    }
    scan_stalled(json);
  });
  auto result = run_scan(ctx, options, live, dog);
  // stop() runs on every path out of run_scan, success or error.
  dog.stop();
  return result;
}

}  // namespace korvane
