/*
 * Implements the StateDirectory helpers: path joining and splitting, choosing and creating the
 * directory, the clock, whole-file JSON writes, hand-off to the sudo user, and Data-volume path
 * mapping. init compares the directory with "/" and the scan root by components, creates it, calls
 * sudo_owner and then fixes its mode. atomic_json likewise writes a tmp sibling, calls sudo_owner
 * on it and renames it over the target.
 */
#include "engine/cli/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fd.h"
#include "common/text.h"

namespace korvane {

// On macOS the Data volume is scanned; elsewhere the whole tree from "/" is scanned.
const char* default_scan_root() {
#ifdef __APPLE__
  return kDataVolume;
#else
  return "/";
#endif
}

std::string join_path(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  // An empty base gives `b` alone, so "" and "tessary" join to "tessary" with no leading slash.
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  bool first = true;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const auto part = path.substr(i, j - i);
    // Trace: "/tmp/x/./y/" gives {"/", "tmp", "x", "y"}, the same as "/tmp/x/y"; "./a" keeps "."
    // because it comes first with nothing before it, while "/." yields only {"/"}.
    if (!part.empty() && (part != "." || (first && out.empty())))
      out.emplace_back(part);
    // `first` survives only the empty part before a leading slash, so it marks the first real
    // component.
    if (!part.empty() || j > 0) first = false;
    i = j + 1;
  }
  return out;
}

std::string resolve_state_dir(const std::optional<std::string>& data,
                              const char* xdg_data_home, const char* home) {
  if (data) return *data;
  if (xdg_data_home) return join_path(xdg_data_home, "tessary");
  return join_path(join_path(home ? home : ".", ".local/share"), "tessary");
}

namespace {

// mkdir -p with mode 0777 (the umask narrows it); existing directories pass.
Status create_dirs(const std::string& path) {
  // Starting at 1 skips the empty prefix of an absolute path; each '/' and the end of the string
  // mark a prefix to create, so "/a/b" makes "/a" and then "/a/b".
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    // A plain file also gives EEXIST, which is why the stat below confirms a directory.
    if (::mkdir(path.substr(0, i).c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(system_error(errno));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(system_error(ENOTDIR));
  return {};
}

}  // namespace

Status init(const EngineContext& ctx) {
  // Comparing components makes "/", "//" and "/./" all equal {"/"}, and it ignores trailing
  // slashes and "." parts.
  const auto dir = path_components(ctx.state_dir);
  if (dir == std::vector<std::string>{"/"} ||
      dir == path_components(ctx.root))
    return fail(kNotScanRootMessage);
  if (auto made = create_dirs(ctx.state_dir); !made) return made;
  if (auto owned = sudo_owner(ctx.state_dir); !owned) return owned;
  // mkdir's mode is narrowed by the umask, and an existing directory keeps the mode it had, so the
  // mode is set explicitly.
  if (::chmod(ctx.state_dir.c_str(), 0700) != 0)
    return std::unexpected(system_error(errno));
  return {};
}

std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point t) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch())
          .count();
  return secs < 0 ? 0 : secs;
}

std::int64_t now() {
  return seconds_since_epoch(std::chrono::system_clock::now());
}

namespace {

Result<std::uint32_t> sudo_id(const char* name, std::string_view value) {
  // The bound rejects any value above UINT32_MAX; the parse error's message becomes the cause
  // under "Invalid SUDO_UID" or "Invalid SUDO_GID".
  auto parsed = parse_unsigned(value, UINT32_MAX);
  if (!parsed)
    return std::unexpected(
        Error{std::string("Invalid ") + name, {parsed.error().message}});
  return static_cast<std::uint32_t>(*parsed);
}

}  // namespace

Status sudo_owner(const std::string& path) {
  // Non-root runs return before reading the environment, so malformed variables never affect them.
  if (::geteuid() != 0) return {};
  const char* uid_text = std::getenv("SUDO_UID");
  const char* gid_text = std::getenv("SUDO_GID");
  // Missing or non-UTF-8 variables are skipped without error, but present ones that fail to parse
  // are errors.
  if (!uid_text || !gid_text || !is_valid_utf8(uid_text) ||
      !is_valid_utf8(gid_text))
    return {};
  auto uid = sudo_id("SUDO_UID", uid_text);
  if (!uid) return std::unexpected(uid.error());
  auto gid = sudo_id("SUDO_GID", gid_text);
  if (!gid) return std::unexpected(gid.error());
  // O_NOFOLLOW makes the open fail on a symbolic link, and fchown on the descriptor changes
  // exactly the object that was opened.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error(errno));
  if (::fchown(fd.get(), *uid, *gid) != 0)
    return std::unexpected(system_error(errno));
  return {};
}

namespace {

// The path with its final component's extension replaced by `ext`.
std::string with_extension(const std::string& path, std::string_view ext) {
  // Examples: "progress.json" gives "progress.tmp", ".hidden" gives ".hidden.tmp", and in "a.b/c"
  // the dot lies before the name, giving "a.b/c.tmp".
  const auto slash = path.rfind('/');
  const auto name_start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  std::string stem = path;
  // A leading dot names a hidden file, not an extension.
  if (dot != std::string::npos && dot > name_start) stem = path.substr(0, dot);
  return stem + "." + std::string(ext);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write is retried, and a short write loops on the remaining bytes.
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status atomic_json(const std::string& path, const Json& value) {
  const std::string text = dump_compact(value);
  const std::string tmp = with_extension(path, "tmp");
  {
    // The scope closes the descriptor before the ownership change and the rename; O_TRUNC discards
    // a tmp file left by an earlier failed write.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                       0666));
    if (!fd) return std::unexpected(system_error(errno));
    if (auto written = write_all(fd.get(), text); !written) return written;
  }
  // The hand-off happens before the rename, so the target never appears under root's ownership.
  if (auto owned = sudo_owner(tmp); !owned) return owned;
  // The tmp sibling is in the same directory, so rename replaces the target in one step and
  // readers see either the old content or the new.
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(system_error(errno));
  return {};
}

std::string alias(std::string_view path) {
  constexpr std::string_view prefix = kDataVolume;
  // Requiring a slash after the prefix leaves "/System/Volumes/Data" and "/System/Volumes/DataX/y"
  // unchanged, while "/System/Volumes/Data/" becomes "/".
  if (path.size() > prefix.size() && path.starts_with(prefix) &&
      path[prefix.size()] == '/')
    return std::string(path.substr(prefix.size()));
  return std::string(path);
}

std::string expand_alias(Database& catalog, std::string_view path) {
  constexpr std::string_view prefix = kDataVolume;
  // Only the first row of meta is read; any failure along the way returns the path as typed.
  auto st = catalog.prepare("SELECT value FROM meta");
  if (!st) return std::string(path);
  auto row = st->step();
  if (!row || !*row) return std::string(path);
  auto record = parse_json(st->column_text(0));
  if (!record || !record->is_object()) return std::string(path);
  const auto root = record->find("root");
  if (root == record->end() || !root->is_string()) return std::string(path);
  const auto& root_text = root->get_ref<const std::string&>();
  // Only absolute paths not already under the prefix are expanded: "/Library" becomes
  // "/System/Volumes/Data/Library", and "Library" stays as it is.
  if (root_text.starts_with(prefix) && path.starts_with('/') &&
      !path.starts_with(prefix))
    return std::string(prefix) + std::string(path);
  return std::string(path);
}

Result<Database> open_catalog(const std::string& state_dir) {
  // Opening read-only means a missing index is reported rather than created as an empty file.
  auto db = Database::open(join_path(state_dir, kIndexFile),
                           SQLITE_OPEN_READONLY);
  // The message is kNoIndexMessage, with SQLite's error kept as its cause.
  if (!db) return std::unexpected(wrap(kNoIndexMessage, db.error()));
  return db;
}

}  // namespace korvane
