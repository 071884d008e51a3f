// Category, risk and advice note of a path, from its text alone.
#pragma once

#include <string_view>

namespace korvane {

struct Classification {
  std::string_view category;  // one of the nine category names
  std::string_view risk;      // "protected", "review" or "keep"
  std::string_view note;      // the category's advice note
};

// Classifies `path`, which the caller has already passed through alias().
// Pure: no file system access, never fails.
Classification category(std::string_view path);

}  // namespace korvane
