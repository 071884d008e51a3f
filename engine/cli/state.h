// The StateDirectory and the small operations the scanner and the queries
// share: the clock, atomic JSON writes, ownership under sudo, Data-volume
// path mapping and the read-only catalog open.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "engine/cli/context.h"
#include "engine/cli/sqlite.h"

namespace korvane {

inline constexpr const char* kIndexFile = "index.sqlite";
inline constexpr const char* kBuildingFile = "building.sqlite";
inline constexpr const char* kHistoryFile = "history.sqlite";
inline constexpr const char* kProgressFile = "progress.json";
inline constexpr const char* kScanLockFile = "scan.lock";
inline constexpr const char* kAgentSocketFile = "agent.sock";
inline constexpr const char* kDataVolume = "/System/Volumes/Data";

inline constexpr const char* kNotScanRootMessage =
    "Use a dedicated private state directory, not the scan root";
inline constexpr const char* kNoIndexMessage =
    "No completed index yet. Run tessary scan first.";

// Joins two paths by ordinary rules: an absolute `b` replaces `a`.
std::string join_path(std::string_view a, std::string_view b);

// The path's components: "/" for a leading slash, then the names, with empty
// and "." components dropped (a leading "." of a relative path is kept).
std::vector<std::string> path_components(std::string_view path);

// --data if given; else $XDG_DATA_HOME/tessary when that variable is set
// (even empty); else $HOME/.local/share/tessary, with "." for a missing HOME.
std::string resolve_state_dir(const std::optional<std::string>& data,
                              const char* xdg_data_home, const char* home);

// Refuses "/" and the scan root, creates the directory (0700) with its
// ancestors, hands it to the sudo user and sets its mode to 0700.
Status init(const EngineContext& ctx);

// Seconds since the epoch; 0 for clocks before 1970.
std::int64_t now();
std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point t);

// Under sudo as root, hands `path` (not followed if a link) to
// SUDO_UID:SUDO_GID. Does nothing for other users or without both variables.
Status sudo_owner(const std::string& path);

// Replaces the file at `path` with the compact JSON of `value`, through the
// sibling whose extension is "tmp" and a rename.
Status atomic_json(const std::string& path, const Json& value);

// /System/Volumes/Data/x -> /x; every other path unchanged.
std::string alias(std::string_view path);

// The inverse for paths a person types, when the catalog's root is the Data
// volume. Best effort: unchanged when the catalog says nothing usable.
std::string expand_alias(Database& catalog, std::string_view path);

// Opens "index.sqlite" in the StateDirectory read-only.
Result<Database> open_catalog(const std::string& state_dir);

}  // namespace korvane
