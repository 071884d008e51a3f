/*
 * Builds the status reply from the StateDirectory without scanning. summary checks for the catalog
 * file. Without one it returns the first-launch form. With one it reads the stored scan record and
 * measures the volume holding that record's root. Both forms embed index_storage and progress,
 * which marks a dead scanner as interrupted. accounting is a separate pass that renames allocation
 * fields anywhere in a reply.
 */
#include "engine/query/status.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/text.h"
#include "engine/cli/state.h"

namespace korvane {
namespace {

constexpr const char* kFirstLaunchNotice =
    "Welcome to Korvane. Your first scan builds a private local map. No "
    "existing index is required.";
constexpr const char* kReadyNotice =
    "Allocated blocks are not guaranteed reclaimable. APFS clones/shared "
    "extents, snapshots and concurrent changes affect real recovery. "
    "Metadata only; no file contents read.";
constexpr const char* kIndexStorageNotice =
    "Private index overhead. A scan builds a second catalog while keeping "
    "the previous one readable.";

// Parses the first meta row as JSON; an empty meta table makes step_row fail, so the caller gets
// an error rather than a null record.
Result<Json> read_scan_record(const std::string& state_dir) {
  auto db = open_catalog(state_dir);
  if (!db) return std::unexpected(db.error());
  auto st = db->prepare("SELECT value FROM meta");
  if (!st) return std::unexpected(st.error());
  if (auto row = st->step_row(); !row) return std::unexpected(row.error());
  return parse_json(st->column_text(0));
}

}  // namespace

Result<Json> summary(const EngineContext& ctx) {
  struct stat st;
  const std::string index = join_path(ctx.state_dir, kIndexFile);
  // Only a missing file selects the first-launch form. Any other lstat failure, or an index path
  // that exists but is no usable catalog, goes on to the catalog read and fails there.
  if (::lstat(index.c_str(), &st) != 0 && errno == ENOENT) {
    auto cap = capacity(ctx.root);
    if (!cap) return cap;
    return Json{{"capacity", std::move(*cap)},
                {"categories", Json::array()},
                {"index_ready", false},
                {"index_storage", index_storage(ctx.state_dir)},
                {"notice", kFirstLaunchNotice},
                {"progress", progress(ctx.state_dir)},
                {"scan", nullptr},
                {"state", "awaiting_first_scan"}};
  }
  auto record = read_scan_record(ctx.state_dir);
  if (!record) return record;
  Json categories = nullptr;
  // A record that is not an object, or whose root is missing or not a string, measures the volume
  // holding /.
  std::string root = "/";
  if (record->is_object()) {
    if (auto it = record->find("categories"); it != record->end())
      categories = *it;
    if (auto it = record->find("root"); it != record->end() && it->is_string())
      root = it->get<std::string>();
  }
  auto cap = capacity(root);
  if (!cap) return cap;
  return Json{{"capacity", std::move(*cap)},
              {"categories", std::move(categories)},
              {"index_storage", index_storage(ctx.state_dir)},
              {"notice", kReadyNotice},
              {"progress", progress(ctx.state_dir)},
              {"scan", std::move(*record)}};
}

Result<Json> capacity(const std::string& path) {
  if (has_nul(path)) return fail("path contains a NUL byte");
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0)
    return fail("Capacity unavailable: " + errno_text(errno));
  // Sizes are in fragment units. Used counts every block not free, while free counts only what an
  // unprivileged caller may use, so free plus used can be less than total.
  const std::uint64_t block = vfs.f_frsize;
  return Json{{"as_of", now()},
              {"free_bytes", block * vfs.f_bavail},
              {"total_bytes", block * vfs.f_blocks},
              {"used_bytes", block * (vfs.f_blocks - vfs.f_bfree)}};
}

Json index_storage(const std::string& state_dir) {
  Json files = Json::array();
  std::uint64_t logical = 0, allocated = 0;
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(state_dir.c_str()));
  // An unopenable directory yields an empty file list and zero sums rather than an error.
  if (dir) {
    const int dfd = dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
      struct stat st;
      // Not following links keeps symlinks out, and only regular files count, so subdirectories
      // and their contents are skipped.
      if (fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        continue;
      const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
      // st_blocks is in 512-byte units, e.g. 8 blocks report 4096 allocated bytes.
      const std::uint64_t blocks = static_cast<std::uint64_t>(st.st_blocks) * 512;
      files.push_back(Json{{"allocated", blocks},
                           {"logical", size},
                           {"name", utf8_replace(entry->d_name)}});
      logical += size;
      allocated += blocks;
    }
  }
  return Json{{"allocated", allocated},
              {"excluded_from_inventory", true},
              {"files", std::move(files)},
              {"logical", logical},
              {"notice", kIndexStorageNotice}};
}

Json progress(const std::string& state_dir) {
  const Json not_started = {{"state", "not_started"}};
  std::ifstream in(join_path(state_dir, kProgressFile), std::ios::binary);
  if (!in) return not_started;
  std::ostringstream text;
  text << in.rdbuf();
  // A read error, unparseable text or a missing file all fall back to not_started.
  if (in.bad()) return not_started;
  auto record = parse_json(text.str());
  if (!record) return not_started;
  // Non-object records, and records not scanning or lacking an integer pid, are returned exactly
  // as stored.
  if (!record->is_object()) return *record;
  const auto state = record->find("state");
  const auto pid = record->find("pid");
  if (state == record->end() || *state != "scanning" || pid == record->end() ||
      !pid->is_number_integer())
    return *record;
  // A negative pid would probe a process group; only plain pids count.
  const bool in_range = pid->is_number_unsigned()
                            ? pid->get<std::uint64_t>() >= 1 &&
                                  pid->get<std::uint64_t>() <= INT_MAX
                            : pid->get<std::int64_t>() >= 1;
  // Signal 0 only probes existence. Just ESRCH proves the scanner gone, so a permission error
  // leaves the state as scanning.
  if (in_range && ::kill(pid->get<int>(), 0) != 0 && errno == ESRCH)
    (*record)["state"] = "interrupted";
  return *record;
}

Json accounting(Json value) {
  if (value.is_array()) {
    for (auto& element : value) element = accounting(std::move(element));
    return value;
  }
  if (!value.is_object()) return value;
  // Keys are handled in this order and each writes the same output key, so when several are
  // present the last one wins: allocated 1 and allocated_bytes 2 give 2.
  for (const char* key : {"allocated", "allocated_bytes",
                          "counted_allocated_bytes"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    Json held = std::move(*it);
    value.erase(it);
    value["referenced_file_blocks_bytes"] = std::move(held);
    value["physical_data_bytes"] = nullptr;
    value["allocation_status"] = "not_measured";
  }
  for (auto it = value.begin(); it != value.end(); ++it)
    *it = accounting(std::move(*it));
  return value;
}

}  // namespace korvane
