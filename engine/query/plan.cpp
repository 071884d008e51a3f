// The review-only reclaim dossier: catalog facts, a live revalidation of the
// path itself, its classification and nearby ownership clues. It reads no
// file contents, follows no links, writes nothing and runs nothing.
#include "common/text.h"
#include "engine/cli/sqlite.h"
#include "engine/cli/state.h"
#include "engine/query/live_path.h"
#include "engine/query/query.h"
#include "engine/scan/category.h"

namespace korvane {
namespace {

// wrap keeps the system error as the cause, so a vanished file reads "...: No such file or
// directory".
constexpr const char* kGoneMessage = "Path no longer exists; refresh the index";
constexpr const char* kPlanNotice =
    "This plan grants no deletion authority and contains no executable "
    "delete command.";
constexpr const char* kChecks[] = {
    "Identify owner and active processes / services using this tree",
    "Inspect Git tracked, untracked AND ignored contents; preserve unique "
    "outputs",
    "Run dependency/model guards and check .keep-deps markers",
    "Verify a restorable copy and explicit approval for the exact targets",
    "Revalidate every descendant and symlink boundary immediately before any "
    "cleanup",
    "Measure actual filesystem free bytes before and after; do not trust "
    "summed allocation",
};
constexpr const char* kManifestNames[] = {"Cargo.toml", "package.json",
                                          "pyproject.toml", "go.mod"};
// plan() passes kGitSearchDirs to open_live_path as `keep`, so .git is looked for in at most 64
// directories, nearest first. Manifests are looked for only in the nearest 8 of those.
constexpr std::size_t kGitSearchDirs = 64;
constexpr std::size_t kManifestSearchDirs = 8;

// The catalog row of the path.
struct Indexed {
  std::int64_t dev, inode, mtime, allocated, logical;
  std::string kind;
};

// An unindexed path makes step_row fail, which tests show as "Query returned no rows". Columns are
// read by index in SELECT order.
Result<Indexed> read_indexed(Database& db, const std::string& path) {
  auto st = db.prepare(
      "SELECT dev,inode,mtime,allocated,kind,risk,logical FROM entries WHERE "
      "path=?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, std::string_view(path), true);
  if (auto row = st->step_row(); !row) return std::unexpected(row.error());
  Indexed out;
  std::int64_t* ints[] = {&out.dev, &out.inode, &out.mtime, &out.allocated};
  for (int i = 0; i < 4; ++i) {
    auto v = st->int64_at(i);
    if (!v) return std::unexpected(v.error());
    *ints[i] = *v;
  }
  auto kind = st->text_at(4);
  if (!kind) return std::unexpected(kind.error());
  out.kind = std::move(*kind);
  // The catalog's risk is read like the rest; the dossier's comes from the
  // classification.
  if (auto risk = st->text_at(5); !risk) return std::unexpected(risk.error());
  auto logical = st->int64_at(6);
  if (!logical) return std::unexpected(logical.error());
  out.logical = *logical;
  return out;
}

// The device number as the catalog stores it.
std::int64_t device_number(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_dev);
}

// Device, inode and whole-second mtime must all agree. A file must also keep its logical size, so
// a file that grew while its mtime was restored still counts as changed.
bool metadata_matches(const Indexed& row, const struct stat& st) {
  if (device_number(st) != row.dev ||
      static_cast<std::int64_t>(st.st_ino) != row.inode ||
      static_cast<std::int64_t>(st.st_mtim.tv_sec) != row.mtime)
    return false;
  // Directories are not compared by size.
  return row.kind != "file" ||
         static_cast<std::int64_t>(st.st_size) == row.logical;
}

Json ownership_clues(const LivePath& live) {
  Json git_root = nullptr;
  // Scans from the nearest directory outward. The first directory holding any entry named .git
  // wins, whether a directory, a file or a dangling link, since has_entry does not follow links.
  for (auto it = live.dirs.rbegin(); it != live.dirs.rend(); ++it) {
    if (has_entry(*it, ".git")) {
      git_root = utf8_replace(it->path);
      break;
    }
  }
  Json manifests = Json::array();
  std::size_t examined = 0;
  // `examined` counts directories, not names. The result lists the nearest directory first and,
  // within one directory, follows kManifestNames order.
  for (auto it = live.dirs.rbegin();
       it != live.dirs.rend() && examined < kManifestSearchDirs;
       ++it, ++examined)
    for (const char* name : kManifestNames)
      if (has_entry(*it, name))
        manifests.push_back(utf8_replace(child_path(it->path, name)));
  return Json{{"git_cleanliness_verified", false},
              {"live_usage_verified", false},
              {"manifests", std::move(manifests)},
              {"nearest_git_root", std::move(git_root)}};
}

}  // namespace

Result<Json> plan(const EngineContext& ctx, const std::string& target) {
  auto db = open_catalog(ctx.state_dir);
  if (!db) return std::unexpected(db.error());
  // The alias-expanded path is both the catalog key and the path revalidated on disk.
  const std::string path = expand_alias(*db, target);
  auto row = read_indexed(*db, path);
  // An unindexed path fails here, before any filesystem access.
  if (!row) return std::unexpected(row.error());

  auto live = open_live_path(path, kGitSearchDirs);
  // Any failed walk step, including a component that is now a link, becomes kGoneMessage with the
  // system error as its cause.
  if (!live) return std::unexpected(wrap(kGoneMessage, live.error()));

  // Classified as the person sees the path, without the Data-volume prefix.
  const std::string seen = alias(path);
  const Classification cls = category(seen);

  Json checks = Json::array();
  for (const char* check : kChecks) checks.push_back(check);
  // Identity comes from the live stat, while referenced_file_blocks_bytes is the catalog's
  // allocated value whether or not the metadata matches. The verification flags and the unknown
  // byte counts are fixed false or null.
  return Json{
      {"action", "review_only"},
      {"approval_required", true},
      {"category", std::string(cls.category)},
      {"checks", std::move(checks)},
      {"created", now()},
      {"descendants_revalidated", false},
      {"execution_supported", false},
      {"guaranteed_reclaim_bytes", nullptr},
      {"identity",
       {{"device", device_number(live->st)},
        {"inode", static_cast<std::int64_t>(live->st.st_ino)},
        {"mtime", static_cast<std::int64_t>(live->st.st_mtim.tv_sec)}}},
      {"indexed_metadata_matches", metadata_matches(*row, live->st)},
      {"notice", kPlanNotice},
      {"ownership_clues", ownership_clues(*live)},
      {"path", path},
      {"physical_data_bytes", nullptr},
      {"reason", std::string(cls.note)},
      {"referenced_file_blocks_bytes", row->allocated},
      {"risk", std::string(cls.risk)},
      {"schema_version", 1},
  };
}

}  // namespace korvane
