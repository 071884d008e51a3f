// Where the desktop app lives relative to the engine, and how it is started
// on each platform.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane {

// How long a freshly started app is watched for an immediate failure.
inline constexpr std::chrono::milliseconds kStartGrace{1000};

// macOS: the nearest of `engine` and its ancestors whose name ends in ".app"
// (a dot that is not the name's first character, then exactly "app"); else
// "Applications/Korvane.app" under `home` (relative when `home` is null).
std::string app_bundle_for(std::string_view engine, const char* home);

// Linux: the desktop executable "Korvane" in the engine's own folder.
std::string desktop_beside(std::string_view engine);

// macOS: runs /usr/bin/open on the bundle and waits for it.
Status open_bundle(std::string_view engine, const char* home);

// Linux: starts the desktop executable beside the engine, detached; one that
// fails within `grace` is reported.
Status open_beside(std::string_view engine, std::chrono::milliseconds grace);

}  // namespace korvane
