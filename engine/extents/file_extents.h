// Maps one regular file to its physical extents and verifies the map
// against the file's own block count.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "engine/extents/extent_union.h"
#include "engine/extents/extents_platform.h"

namespace korvane::extents {

// Most extents one file may yield.
inline constexpr std::size_t kMaxFileExtents = 100000;

// The rounded, sorted extents of `name` in `dir_fd`, given the metadata the
// walk read. Fails with the message to record when the file is compressed,
// cannot be mapped, does not reconcile with its blocks or changed meanwhile.
Result<std::vector<Extent>> map_file(Platform& platform, int dir_fd,
                                     const std::string& name,
                                     const FileMeta& walked);

}  // namespace korvane::extents
