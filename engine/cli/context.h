// The two paths every engine operation needs, resolved once at start-up.
#pragma once

#include <string>

namespace korvane {

struct EngineContext {
  std::string state_dir;  // the StateDirectory; not created or checked here
  std::string root;       // --root as given, or the platform default
};

// "/System/Volumes/Data" on macOS, "/" elsewhere.
const char* default_scan_root();

}  // namespace korvane
