/*
 * Carries out one agent file action inside a grant's folders. performFileAction first runs
 * preflightFileAction, which checks grant expiry, the action name, edit permission, and the shape,
 * protection and root containment of the path and any destination. parentFD then opens the chosen
 * root, checks its identity against the grant and walks directory descriptors down to the target's
 * parent without following links, so every later call works relative to that descriptor. stat,
 * list, mkdir and write_new need only the parent and name. read, replace, copy and move also take
 * regularFD's descriptor on a regular single-link file. digest hashes under a deadline that is the
 * earlier of the action budget and grant expiry.
 */
#include "desktop/broker/file_actions.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/text.h"
#include "desktop/broker/codec.h"
#include "desktop/broker/scope.h"

namespace korvane {
namespace {

using namespace std::string_view_literals;
namespace limits = action_limits;

// O_NOFOLLOW makes a symlink as the last component fail to open, O_NONBLOCK keeps a read-only open
// of a FIFO from waiting, and O_NOCTTY stops a terminal from becoming the controlling one.
constexpr int kDirFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
// Name prefix of the file that keeps replace's previous content; a fresh UUID follows it.
constexpr std::string_view kBackupPrefix = ".korvane-backup-";

// kEditActions is the subset that needs grant.edit, which leaves stat, list and read for view-only
// grants.
constexpr std::array kAllActions = {"stat"sv,  "list"sv,      "read"sv,    "copy"sv,
                                    "move"sv, "write_new"sv, "replace"sv, "mkdir"sv};
constexpr std::array kEditActions = {"copy"sv, "move"sv, "write_new"sv, "replace"sv,
                                     "mkdir"sv};

template <std::size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

SystemTime now() { return std::chrono::system_clock::now(); }

// Splits on '/' and drops empty parts, so "/a//b/" yields {"a","b"} and "/" yields nothing. The
// views point into `path`, which must outlive the result.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    path = slash == std::string_view::npos ? ""sv : path.substr(slash + 1);
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Prefix match only at a component boundary: "/x/a/b" is within "/x/a", but "/x/ab" is not.
bool within(std::string_view path, std::string_view root) {
  return path == root ||
         (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// Alias folding, then the shape and protection checks every path passes.
BrokerResult<std::string> checkedPath(std::string_view raw) {
  std::string path = accessPath(raw);
  // C calls would cut the path short at the NUL and check something else.
  if (has_nul(path)) return brokerFail("Path must not contain a NUL byte");
  // Only ".." is refused; "." passes and is opened as the same directory during the walk.
  bool traversing = false;
  for (auto part : components(path)) traversing |= part == "..";
  if (!path.starts_with('/') || traversing)
    return brokerFail("Absolute, non-traversing path required");
  if (auto guard = guardProtected(path); !guard) return std::unexpected(guard.error());
  return path;
}

// Retries on EINTR and continues after short writes. A write of 0 bytes is reported as EIO so the
// loop cannot spin.
BrokerStatus writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errnoFail(n == 0 ? EIO : errno);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The "text" rules of write_new; the UTF-8 bytes on success.
BrokerResult<std::string> newText(const Json& request) {
  // A non-object request, or a missing, non-string or invalid UTF-8 "text", all give the same
  // refusal. The size limit counts UTF-8 bytes, not characters.
  const auto it = request.is_object() ? request.find("text") : request.end();
  if (it == request.end() || !it->is_string() ||
      !is_valid_utf8(it->get_ref<const std::string&>()))
    return brokerFail("Provide UTF-8 text");
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > static_cast<std::size_t>(limits::kContentBytes))
    return brokerFail("New text is limited to 32 KiB");
  return text;
}

// Creates `name` in `dir` exclusively and writes `text` to stable storage.
// A failure after creation leaves the partly written file in place.
BrokerStatus writeNewAt(int dir, const std::string& name, const std::string& text) {
  // O_EXCL with O_NOFOLLOW fails with EEXIST when the name exists, even as a symlink, so nothing
  // existing is overwritten; mode 0600.
  UniqueFd fd(::openat(dir, name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errnoFail();
  if (auto w = writeAll(fd.get(), text.data(), text.size()); !w) return w;
  if (::fsync(fd.get()) != 0) return errnoFail();
  return {};
}

// Does not follow a symlink, which reports on itself. A name of "." stats the root folder itself.
// physical_data_bytes is always null.
BrokerResult<Json> doStat(const ParentRef& at) {
  struct stat st {};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errnoFail();
  return Json{{"ok", true},
              {"file_bytes", static_cast<std::int64_t>(st.st_size)},
              {"is_directory", S_ISDIR(st.st_mode)},
              {"physical_data_bytes", nullptr}};
}

// The NFC form serves only as a sort key; when utf8proc returns null, the name itself is used.
// utf8proc's buffer is malloc'd, hence std::free.
std::string nfc(const std::string& name) {
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> composed(
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(name.c_str())), &std::free);
  if (!composed) return name;
  return reinterpret_cast<const char*>(composed.get());
}

BrokerResult<Json> doList(const ParentRef& at) {
  // fdopendir takes ownership of the descriptor only on success, so the failure path closes it by
  // hand.
  const int fd = ::openat(at.dir.get(), at.name.c_str(), kDirFlags);
  if (fd < 0) return errnoFail();
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return errnoFail(err);
  }
  // Names and their composed forms; UTF-8 byte order is code-point order.
  std::vector<std::pair<std::string, std::string>> names;
  // Reads at most kListNames + 1 entries; the extra one only sets has_more. In a larger folder,
  // which names appear depends on readdir order, and only those read are then sorted.
  while (names.size() < limits::kListNames + 1) {
    const dirent* ent = ::readdir(dir.get());
    if (!ent) break;
    const std::string_view raw = ent->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = utf8_replace(raw);
    std::string key = nfc(name);
    names.emplace_back(std::move(key), std::move(name));
  }
  const bool hasMore = names.size() > limits::kListNames;
  // Pairs sort by composed key, with ties broken by the displayed name.
  std::sort(names.begin(), names.end());
  Json entries = Json::array();
  for (std::size_t i = 0; i < names.size() && i < limits::kListNames; ++i)
    entries.push_back(names[i].second);
  return Json{{"ok", true},
              {"entries", std::move(entries)},
              {"has_more", hasMore},
              {"notice", "Choose a narrower folder when truncated; filenames are private."}};
}

BrokerResult<Json> doMkdir(const ParentRef& at) {
  // "." means the path is a grant root itself.
  if (at.name == ".") return brokerFail("Cannot change a scope root");
  if (::mkdirat(at.dir.get(), at.name.c_str(), 0700) != 0) return errnoFail();
  return Json{{"ok", true}, {"created", true}};
}

BrokerResult<Json> doWriteNew(const Json& request, const ParentRef& at) {
  auto text = newText(request);
  if (!text) return std::unexpected(text.error());
  if (auto w = writeNewAt(at.dir.get(), at.name, *text); !w)
    return std::unexpected(w.error());
  return Json{{"ok", true},
              {"created", true},
              {"bytes_written", text->size()},
              {"notice", "Existing files are never overwritten."}};
}

// The buffer is sized from fstat and filled by a single read, then trimmed to the bytes returned.
// The hash comes from digest, which reads the file again from offset zero.
BrokerResult<Json> doRead(int source, SystemTime deadline) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return errnoFail();
  if (st.st_size > limits::kContentBytes)
    return brokerFail(
        "Content read is limited to 32 KiB; request metadata for larger files");
  std::string buffer(static_cast<std::size_t>(st.st_size), '\0');
  ssize_t n;
  do n = ::read(source, buffer.data(), buffer.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return errnoFail();
  buffer.resize(static_cast<std::size_t>(n));
  auto sum = digest(source, deadline);
  if (!sum) return std::unexpected(sum.error());
  return Json{{"ok", true},
              {"data_base64", base64Encode(buffer)},
              {"bytes_read", n},
              {"sha256", *sum}};
}

// Checks that the current hash equals expected_sha256. Writes the new text under a backup name in
// the same folder, then swaps the two names with RENAME_EXCHANGE. Finally it confirms that the
// backup name holds the original inode with the expected hash. The two failures after the swap
// leave the new text in place and the old content at the backup name.
BrokerResult<Json> doReplace(const Json& request, const ParentRef& at, int source,
                             SystemTime deadline) {
  const auto text = request.find("text");
  const auto expectedIt = request.find("expected_sha256");
  if (text == request.end() || !text->is_string() || expectedIt == request.end() ||
      !expectedIt->is_string())
    return brokerFail("Replacement needs text and the expected SHA-256 from a current read");
  const std::string expected = expectedIt->get<std::string>();
  struct stat before {};
  if (::fstat(source, &before) != 0) return errnoFail();
  if (before.st_size > limits::kContentBytes)
    return brokerFail("Replacement is limited to 32 KiB text files");
  auto current = digest(source, deadline);
  if (!current) return std::unexpected(current.error());
  if (*current != expected) return brokerFail("Source changed; no replacement made");

  const std::string backup = std::string(kBackupPrefix) + newUUID();
  const std::string rawPath = requestString(request, "path");
  std::string_view base = rawPath;
  while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
  const std::string backupPath =
      std::string(base.substr(0, base.rfind('/'))) + "/" + backup;
  // The new text goes in beside the target through the same directory
  // descriptor, so the swap below cannot meet a different folder.
  auto fresh = newText(request);
  // newText applies the UTF-8 and size rules that the earlier string check did not.
  if (!fresh) return std::unexpected(fresh.error());
  if (auto w = writeNewAt(at.dir.get(), backup, *fresh); !w)
    return std::unexpected(w.error());
  if (::renameat2(at.dir.get(), at.name.c_str(), at.dir.get(), backup.c_str(),
                  RENAME_EXCHANGE) != 0)
    return errnoFail();
  // From here the target holds the new text and `backup` the previous file.
  auto kept = regularFD(at.dir.get(), backup);
  if (!kept) return std::unexpected(kept.error());
  struct stat after {};
  if (::fstat(kept->get(), &after) != 0) return errnoFail();
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino)
    return brokerFail(
        "Concurrent replacement detected; inspect the retained backup before further edits");
  auto keptSum = digest(kept->get(), deadline);
  if (!keptSum) return std::unexpected(keptSum.error());
  if (*keptSum != expected)
    return brokerFail("Concurrent write detected; original path retained as backup");
  return Json{{"ok", true},
              {"replaced", true},
              {"original_preserved", true},
              {"backup_path", backupPath},
              {"previous_sha256", expected},
              {"notice", "Original retained in the same selected folder. Review before any retirement."}};
}

// RENAME_NOREPLACE fails with EEXIST if the destination exists. renameat2 across filesystems fails
// with EXDEV, so only same-volume moves succeed.
BrokerResult<Json> doMove(const ParentRef& from, const ParentRef& to) {
  if (::renameat2(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(),
                  RENAME_NOREPLACE) != 0)
    return errnoFail();
  return Json{{"ok", true},
              {"moved", true},
              {"overwrite", false},
              {"notice", "Atomic same-volume rename. No permanent deletion. Cross-volume moves require verified copy first."}};
}

// Hashes the source, rewinds it because digest leaves the offset at the end, copies under the
// deadline, and syncs the target. It then hashes the target, which digest rewinds itself, and
// compares the two hashes. Finally it compares the source's size and modification time with
// `before` to catch a change during the copy. Returns the source hash.
BrokerResult<std::string> copyInto(int source, int target, const struct stat& before,
                                   SystemTime deadline) {
  auto sourceSum = digest(source, deadline);
  if (!sourceSum) return sourceSum;
  if (::lseek(source, 0, SEEK_SET) < 0) return errnoFail();
  std::vector<char> buffer(limits::kBufferBytes);
  for (;;) {
    if (!(now() < deadline)) return brokerFail("Copy time budget reached");
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoFail();
    if (n == 0) break;
    if (auto w = writeAll(target, buffer.data(), static_cast<std::size_t>(n)); !w)
      return std::unexpected(w.error());
  }
  if (::fsync(target) != 0) return errnoFail();
  auto copySum = digest(target, deadline);
  if (!copySum) return copySum;
  if (*copySum != *sourceSum) return brokerFail("Copy verification failed; original preserved");
  struct stat after {};
  if (::fstat(source, &after) != 0) return errnoFail();
  if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    return brokerFail("Source changed during copy");
  return sourceSum;
}

BrokerResult<Json> doCopy(int source, const ParentRef& to, SystemTime deadline) {
  struct stat before {};
  if (::fstat(source, &before) != 0) return errnoFail();
  if (before.st_size > limits::kCopyBytes)
    return brokerFail(
        "One copy is limited to 1 GiB; use an approved large-file backup tool for larger files");
  // Opened read-write because copyInto reads the target back to verify it; O_EXCL refuses any
  // existing name.
  UniqueFd target(::openat(to.dir.get(), to.name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target) return errnoFail();
  auto sum = copyInto(source, target.get(), before, deadline);
  if (!sum) {
    // Remove only the file this copy created, and only if the name still
    // refers to it.
    struct stat made {}, named {};
    if (::fstat(target.get(), &made) == 0 &&
        ::fstatat(to.dir.get(), to.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_dev == named.st_dev && made.st_ino == named.st_ino)
      ::unlinkat(to.dir.get(), to.name.c_str(), 0);
    return std::unexpected(sum.error());
  }
  return Json{{"ok", true},       {"copied", true},  {"source_preserved", true},
              {"sha256", *sum},   {"verified", true}, {"overwrite", false}};
}

}  // namespace

// A non-object request, or a missing or non-string key, gives an empty string; an empty action is
// then refused as unknown.
std::string requestString(const Json& request, std::string_view key) {
  if (!request.is_object()) return "";
  const auto it = request.find(std::string(key));
  if (it == request.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Order of checks: expiry, then action name, then edit permission, then paths. A destination is
// checked only for copy and move, and every path must lie within some grant root.
BrokerStatus preflightFileAction(const Json& request, const AgentGrant& grant) {
  if (!(grant.expires > now())) return brokerFail("Grant expired");
  const std::string action = requestString(request, "action");
  if (!member(kAllActions, action))
    return brokerFail("Unknown action; permanent deletion and arbitrary commands are not exposed");
  if (member(kEditActions, action) && !grant.edit)
    return brokerFail("View-only grant cannot edit files");
  std::vector<std::string> paths{requestString(request, "path")};
  if (action == "copy" || action == "move")
    paths.push_back(requestString(request, "destination"));
  for (const auto& raw : paths) {
    auto path = checkedPath(raw);
    if (!path) return std::unexpected(path.error());
    const bool inside = std::any_of(grant.roots.begin(), grant.roots.end(),
                                    [&](const std::string& r) { return within(*path, r); });
    if (!inside) return brokerFail("Path is outside the selected grant folders");
  }
  return {};
}

BrokerResult<ParentRef> parentFD(std::string_view raw, const AgentGrant& grant) {
  auto path = checkedPath(raw);
  if (!path) return std::unexpected(path.error());
  std::vector<std::string> roots = grant.roots;
  // Longest roots come first, so nested roots pick the innermost: with roots "/g" and "/g/sub",
  // the path "/g/sub/x" uses "/g/sub", and that root's identity is checked.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const auto root = std::find_if(roots.begin(), roots.end(),
                                 [&](const std::string& r) { return within(*path, r); });
  if (root == roots.end()) return brokerFail("Path is outside the selected grant folders");
  const auto parts = components(std::string_view(*path).substr(root->size()));

  // The root is opened by path and then checked with checkIdentity against the grant, which
  // catches a folder replaced since the grant was issued.
  UniqueFd dir(::open(root->c_str(), kDirFlags));
  if (!dir) return errnoFail();
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return brokerFail(std::string(kIdentityChanged));
  if (auto same = checkIdentity(grant, *root, st); !same) return std::unexpected(same.error());
  // Opens every component except the last with no-follow directory flags, so a symlinked
  // intermediate folder fails. The result names the last component, or "." when the path is the
  // root.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(dir.get(), std::string(parts[i]).c_str(), kDirFlags));
    if (!next) return errnoFail();
    dir = std::move(next);
  }
  return ParentRef{std::move(dir), parts.empty() ? "." : std::string(parts.back())};
}

BrokerResult<UniqueFd> regularFD(int dir, const std::string& name) {
  constexpr std::string_view kNotRegular =
      "Only regular, single-link files may be opened or changed";
  // Refuse FIFOs and device nodes before opening them: an open can wait for
  // a writer or act on a device. Links still reach the no-follow open below.
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(named.st_mode) && !S_ISLNK(named.st_mode) && !S_ISDIR(named.st_mode))
    return brokerFail(std::string(kNotRegular));
  UniqueFd fd(::openat(dir, name.c_str(), kFileFlags));
  if (!fd) return errnoFail();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoFail();
  // A link count above one refuses hard-linked files, whose content could also change under
  // another name.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return brokerFail(std::string(kNotRegular));
  return fd;
}

// Seeks to zero and reads to EOF, checking the deadline before every read. The offset is left at
// the end, so callers that read afterwards must seek back.
BrokerResult<std::string> digest(int fd, SystemTime deadline) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return errnoFail();
  Sha256 sum;
  std::vector<char> buffer(action_limits::kBufferBytes);
  for (;;) {
    if (!(now() < deadline)) return brokerFail("Operation time budget reached");
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoFail();
    if (n == 0) break;
    sum.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return sum.hex();
}

BrokerResult<Json> performFileAction(const Json& request, const AgentGrant& grant) {
  if (auto ok = preflightFileAction(request, grant); !ok) return std::unexpected(ok.error());
  auto at = parentFD(requestString(request, "path"), grant);
  if (!at) return std::unexpected(at.error());
  // The deadline is the earlier of the action budget and the grant's expiry, so a grant near its
  // end shortens long reads and copies.
  const SystemTime deadline = std::min(now() + limits::kBudget, grant.expires);
  const std::string action = requestString(request, "action");
  if (action == "stat") return doStat(*at);
  if (action == "list") return doList(*at);
  if (action == "mkdir") return doMkdir(*at);
  if (action == "write_new") return doWriteNew(request, *at);

  // Actions from here on need an open regular source; move also passes this check even though
  // rename works on names.
  auto source = regularFD(at->dir.get(), at->name);
  if (!source) return std::unexpected(source.error());
  if (action == "read") return doRead(source->get(), deadline);
  if (action == "replace") return doReplace(request, *at, source->get(), deadline);

  auto to = parentFD(requestString(request, "destination"), grant);
  if (!to) return std::unexpected(to.error());
  // A destination that is itself a grant root would have the name ".", which is refused.
  if (to->name == ".") return brokerFail("Cannot replace a scope root");
  if (action == "move") return doMove(*at, *to);
  // Preflight admits only the eight actions, so copy is the one left here.
  return doCopy(source->get(), *to, deadline);
}

}  // namespace korvane
