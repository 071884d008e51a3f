/*
 * Implements Error's text and its builders; wrap moves the old message to the front of causes, so
 * text() reads outermost to innermost.
 */
#include "common/error.h"

#include <cstring>

namespace korvane {

std::string Error::text() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

Error wrap(std::string outer, Error inner) {
  // Example: wrap("load", {"read", {"denied"}}) gives message "load" and causes {"read",
  // "denied"}, which prints as "load: read: denied".
  inner.causes.insert(inner.causes.begin(), std::move(inner.message));
  inner.message = std::move(outer);
  return inner;
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

Error system_error(int err) { return Error{errno_text(err), {}}; }

Error system_error(std::string context, int err) {
  return Error{std::move(context), {errno_text(err)}};
}

}  // namespace korvane
