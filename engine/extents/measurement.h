// The measurement itself, with the platform and the clocks passed in so
// tests can inject faults and run past the time budget without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "engine/extents/extents_platform.h"

namespace korvane::extents {

inline constexpr std::uint64_t kMaxFiles = 100000;
inline constexpr auto kWalkBudget = std::chrono::seconds(15);
// How many messages a result lists; later ones still make it incomplete.
inline constexpr std::size_t kListedMessages = 10;

struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::int64_t()> epoch_seconds;  // 0 before 1970
};

// The caller's file cap brought into [1, kMaxFiles].
std::uint64_t clamp_file_cap(std::uint64_t max_files);

// True when `path` is `dir` or lies below it, compared by components.
bool path_within(const std::string& path, const std::string& dir);

// Resolves both paths, walks the selection and returns the result object.
// Fails only when the selection or the state directory cannot be resolved.
Result<Json> measure_selection(const std::string& path, std::uint64_t max_files,
                               const std::string& state_dir, Platform& platform,
                               const Clocks& clocks);

}  // namespace korvane::extents
