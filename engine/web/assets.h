// The dashboard page's files, compiled into the engine.
#pragma once

#include <string_view>

namespace korvane {

struct WebAsset {
  std::string_view content_type;
  std::string_view body;
};

// The file served at request path "/", "/app.js" or "/style.css"; null for
// any other path.
const WebAsset* find_web_asset(std::string_view path);

}  // namespace korvane
