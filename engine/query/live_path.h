// Live metadata of a catalogued path and the directories above it, read
// without following a symbolic link at any component.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace korvane {

// One directory on the way to a path, as text and as an O_PATH descriptor.
// An invalid descriptor means the directory could not be opened: everything
// looked up in it counts as absent.
struct OpenedDir {
  std::string path;
  UniqueFd fd;
};

struct LivePath {
  struct stat st;              // the path's own metadata (a link is not followed)
  std::deque<OpenedDir> dirs;  // nearest last: the path itself when it is a
                               // directory, else its parent, then ancestors
};

// Reads `path` component by component with O_NOFOLLOW, so a component that
// has become a symbolic link fails the read instead of being followed. Keeps
// the `keep` directories nearest the path open. The error is the system's.
Result<LivePath> open_live_path(std::string_view path, std::size_t keep);

// True when an entry called `name` exists in `dir` (not followed if a link).
bool has_entry(const OpenedDir& dir, const char* name);

// `dir` joined with `name` as text; "/" joins without a doubled slash.
std::string child_path(std::string_view dir, std::string_view name);

}  // namespace korvane
