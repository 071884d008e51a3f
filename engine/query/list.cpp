// Paged listings behind top, browse and search.
#include <algorithm>
#include <string_view>

#include "engine/cli/sqlite.h"
#include "engine/cli/state.h"
#include "engine/query/query.h"

namespace korvane {
namespace {

// Largest page a caller can get. list() clamps the limit into 1..kMaxPage, so 0 becomes 1 and 1000
// becomes 200.
constexpr std::uint32_t kMaxPage = 200;

// The WHERE condition of each mode; ?1 is the query text.
const char* filter_for(std::string_view mode) {
  struct Mode {
    std::string_view name;
    const char* filter;
  };
  // Every filter takes the query as ?1. instr() matches it as literal text, so %, _ and ' have no
  // pattern meaning as they would with LIKE. The ?1='' guard lets an empty query match every row
  // of dirs, files and candidates. search lowers both sides, so only ASCII letters fold, and
  // browse needs an exact parent.
  static constexpr Mode kModes[] = {
      {"dirs", "kind='directory' AND (?1='' OR instr(path,?1)>0)"},
      {"files", "kind='file' AND allocated>0 AND (?1='' OR instr(path,?1)>0)"},
      {"candidates",
       "kind='directory' AND risk='review' AND allocated>=104857600 AND "
       "(?1='' OR instr(path,?1)>0)"},
      {"search", "instr(lower(path),lower(?1))>0"},
      {"browse", "parent=?1"},
  };
  for (const auto& m : kModes)
    if (m.name == mode) return m.filter;
  // Names compare exactly and case-sensitively. An unmatched mode yields null, which list() turns
  // into "Unknown list mode".
  return nullptr;
}

// One row; every column must hold exactly its declared storage type.
Result<Json> read_row(const Statement& st) {
  // The three arrays follow the SELECT column order in list(): text at 0-2, integers at 3-6, text
  // at 7-8. Reordering either side breaks the mapping.
  static constexpr const char* kText[] = {"path", "name", "kind"};
  static constexpr const char* kInts[] = {"logical", "allocated", "files",
                                          "mtime"};
  static constexpr const char* kTail[] = {"category", "risk"};
  Json row = Json::object();
  int col = 0;
  for (const char* key : kText) {
    auto v = st.text_at(col++);
    // Returns at the first column the reader refuses, so one mistyped row fails the whole listing.
    if (!v) return std::unexpected(v.error());
    row[key] = std::move(*v);
  }
  for (const char* key : kInts) {
    auto v = st.int64_at(col++);
    if (!v) return std::unexpected(v.error());
    row[key] = *v;
  }
  for (const char* key : kTail) {
    auto v = st.text_at(col++);
    if (!v) return std::unexpected(v.error());
    row[key] = std::move(*v);
  }
  return row;
}

}  // namespace

Result<Json> list(const EngineContext& ctx, const std::string& mode,
                  const std::string& query, std::uint32_t limit,
                  std::uint32_t offset) {
  // The missing catalog is reported before the mode is looked at.
  auto db = open_catalog(ctx.state_dir);
  if (!db) return std::unexpected(db.error());
  // Only browse maps its query through expand_alias; every other mode matches the text as typed.
  const std::string text = mode == "browse" ? expand_alias(*db, query) : query;
  const char* filter = filter_for(mode);
  if (!filter) return fail("Unknown list mode");
  const std::uint32_t page = std::clamp<std::uint32_t>(limit, 1, kMaxPage);

  // Ordering by allocated descending, then path, gives a total order. Ties fall in path byte
  // order, and consecutive pages with the same filter neither skip nor repeat rows.
  const std::string sql =
      std::string("SELECT path,name,kind,logical,allocated,files,mtime,"
                  "category,risk FROM entries WHERE ") +
      filter + " ORDER BY allocated DESC,path LIMIT ?2 OFFSET ?3";
  auto st = db->prepare(sql);
  if (!st) return std::unexpected(st.error());
  // LIMIT is bound as page+1 so one lookahead row reveals a further page without a count query.
  // For example, limit 9 over 10 matches fetches 10 rows, keeps 9 and sets has_more. Widening to
  // 64 bits keeps page+1 and large offsets from wrapping.
  st->bind(1, std::string_view(text), true)
      .bind(2, static_cast<std::int64_t>(page) + 1)
      .bind(3, static_cast<std::int64_t>(offset));

  Json entries = Json::array();
  bool has_more = false;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // The extra row is read like the others, then only tells that another
    // page exists.
    auto row = read_row(*st);
    if (!row) return row;
    // Once page rows are kept, a later row only sets has_more. LIMIT page+1 allows at most one
    // such row.
    if (entries.size() == page) {
      has_more = true;
      continue;
    }
    entries.push_back(std::move(*row));
  }
  // The reply echoes the clamped limit, not the one requested, and the mode as given.
  return Json{{"entries", std::move(entries)},
              {"has_more", has_more},
              {"limit", page},
              {"mode", mode},
              {"offset", offset}};
}

}  // namespace korvane
