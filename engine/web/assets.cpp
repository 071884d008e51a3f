/*
 * Looks up the dashboard's three built-in files by exact request path and returns a content type
 * together with a view of bytes linked into the program.
 */
#include "engine/web/assets.h"

#include <array>
#include <cstddef>
#include <utility>

namespace korvane {
namespace web {
extern const unsigned char index_html[], app_js[], style_css[];
extern const std::size_t index_html_size, app_js_size, style_css_size;
}  // namespace web

namespace {

// Views the byte array as text without copying; the length comes from its separate size constant.
std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

const WebAsset* find_web_asset(std::string_view path) {
  // Built once on the first call; the returned pointers refer to this static array and stay valid
  // for the rest of the program.
  static const std::array<std::pair<std::string_view, WebAsset>, 3> assets = {{
      {"/", {"text/html; charset=utf-8", bytes(web::index_html, web::index_html_size)}},
      {"/app.js", {"text/javascript; charset=utf-8", bytes(web::app_js, web::app_js_size)}},
      {"/style.css", {"text/css; charset=utf-8", bytes(web::style_css, web::style_css_size)}},
  }};
  for (const auto& [name, asset] : assets)
    if (name == path) return &asset;
  return nullptr;
}

}  // namespace korvane
