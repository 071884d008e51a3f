// This platform's additions to the scope tables (one file per platform).
#pragma once

#include <span>
#include <string_view>

namespace korvane::scope_platform {

std::span<const std::string_view> extraProtectedSystemPaths();
std::span<const std::string_view> extraWholeTreeRoots();

}  // namespace korvane::scope_platform
