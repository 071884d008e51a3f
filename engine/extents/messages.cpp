/*
 * Formats an errno as the system text followed by its number.
 */
#include "engine/extents/messages.h"

#include "common/error.h"

namespace korvane::extents {

std::string os_error_text(int err) {
  return errno_text(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace korvane::extents
