/*
 * Walks a path from "/" or the working directory one component at a time with openat and
 * O_NOFOLLOW, holding each directory as an O_PATH descriptor. The last component is then stat'ed
 * without being followed. The directories passed, and the path itself when it is a directory, go
 * into a deque capped at `keep` that drops the farthest first. has_entry then looks names up in
 * those held descriptors, and child_path builds each directory's text.
 */
#include "engine/query/live_path.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "common/text.h"

namespace korvane {
namespace {

// The path's names with empty components dropped ("/a//b/" -> a, b).
std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  // The `<=` lets the loop take the text after the last slash. E.g. "/a//b/" yields a and b, and
  // the empty pieces are skipped by `end > start`.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// O_PATH opens without needing read permission. O_DIRECTORY and O_NOFOLLOW make a link or
// non-directory component fail with an errno instead of being entered.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::string child_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<LivePath> open_live_path(std::string_view path, std::size_t keep) {
  if (has_nul(path)) return fail("path contains a NUL byte");
  LivePath live;
  const bool absolute = path.starts_with('/');
  const std::vector<std::string_view> names = names_of(path);

  auto push = [&](std::string text, UniqueFd fd) {
    live.dirs.push_back(OpenedDir{std::move(text), std::move(fd)});
    // Evicting from the front keeps the `keep` directories nearest the path; with keep 0 every
    // push is dropped again.
    if (live.dirs.size() > keep) live.dirs.pop_front();
  };

  // The walk starts at "/" or the working directory; only "/" is itself an
  // ancestor by text.
  UniqueFd current(::open(absolute ? "/" : ".", kDirFlags));
  if (!current) return std::unexpected(system_error(errno));
  std::string text = absolute ? "/" : "";
  // For "/" or an empty path, the start directory itself is stat'ed, and only "/" is recorded as a
  // directory.
  if (names.empty()) {
    if (::fstat(current.get(), &live.st) != 0)
      return std::unexpected(system_error(errno));
    if (absolute) push(text, std::move(current));
    return live;
  }

  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string name(names[i]);
    UniqueFd next(::openat(current.get(), name.c_str(), kDirFlags));
    if (!next) return std::unexpected(system_error(errno));
    // Traced for "/a/b/c": i=0 opens a and pushes "/", i=1 opens b and pushes "/a". A relative
    // walk never records ".", so its first pushed text is its first name.
    if (absolute || i > 0) push(text, std::move(current));
    text = text.empty() ? name : child_path(text, name);
    current = std::move(next);
  }

  const std::string last(names.back());
  if (::fstatat(current.get(), last.c_str(), &live.st,
                AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0)
    return std::unexpected(system_error(errno));
  // A directory that is replaced after the stat opens as invalid here, and
  // its entries then count as absent.
  UniqueFd self;
  // If the openat fails, self stays invalid but is still pushed, so has_entry reports everything
  // in it as absent.
  if (S_ISDIR(live.st.st_mode))
    self.reset(::openat(current.get(), last.c_str(), kDirFlags));
  // The parent goes in before self, so the deque ends with the path (when a directory) and then
  // its parent.
  if (absolute || names.size() > 1) push(text, std::move(current));
  if (S_ISDIR(live.st.st_mode))
    push(text.empty() ? last : child_path(text, last), std::move(self));
  return live;
}

bool has_entry(const OpenedDir& dir, const char* name) {
  struct stat st;
  return dir.fd &&
         ::fstatat(dir.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0;
}

}  // namespace korvane
