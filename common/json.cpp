/*
 * Parses with a depth guard and dumps with fixed settings, so both syntax errors and excess depth
 * come back as Error values instead of exceptions.
 */
#include "common/json.h"

namespace korvane {
namespace {

struct TooDeep {};

}  // namespace

Result<Json> parse_json(std::string_view text, int max_depth) {
  auto guard = [max_depth](int depth, Json::parse_event_t event, Json&) {
    // With max_depth 10, ten nested arrays pass and the eleventh opening bracket throws, as the
    // tests pin down.
    if (depth >= max_depth &&
        (event == Json::parse_event_t::object_start ||
         event == Json::parse_event_t::array_start))
      throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), guard);
  } catch (const TooDeep&) {
    return fail("JSON nesting is too deep");
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

std::string dump_compact(const Json& value) {
  // Indent -1 gives a single line, and replace turns invalid UTF-8 into U+FFFD instead of
  // throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvane
