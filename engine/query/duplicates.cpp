// Same-size duplicate candidates: leads from the catalog alone, never
// content-verified.
#include <unordered_map>
#include <vector>

#include "engine/cli/sqlite.h"
#include "engine/cli/state.h"
#include "engine/query/query.h"

namespace korvane {
namespace {

constexpr const char* kDuplicatesNotice =
    "Same-size candidates only, NOT verified duplicates. No reclaim "
    "estimate; content hashing is not performed.";

// Counted files (hard-link aliases carry files=0) of at least 10 MiB that
// are not protected, grouped by exact length.
constexpr const char* kGroupSql =
    "SELECT logical,COUNT(*),SUM(allocated) FROM entries WHERE kind='file' "
    "AND logical>=10485760 AND files=1 AND risk!='protected' GROUP BY logical "
    "HAVING COUNT(*)>1 ORDER BY SUM(allocated) DESC LIMIT 40";
// The same candidates with their paths, read in one pass for every group at
// once: a statement per group would rescan the whole table 40 times.
constexpr const char* kCandidateSql =
    "SELECT logical,path FROM entries WHERE kind='file' AND "
    "logical>=10485760 AND files=1 AND risk!='protected'";
constexpr std::size_t kExamples = 8;

}  // namespace

Result<Json> duplicates(const EngineContext& ctx) {
  auto db = open_catalog(ctx.state_dir);
  if (!db) return std::unexpected(db.error());

  auto group_st = db->prepare(kGroupSql);
  if (!group_st) return std::unexpected(group_st.error());
  Json groups = Json::array();
  std::vector<std::int64_t> lengths;
  for (;;) {
    auto more = group_st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto logical = group_st->int64_at(0);
    if (!logical) return std::unexpected(logical.error());
    auto count = group_st->int64_at(1);
    if (!count) return std::unexpected(count.error());
    auto allocated = group_st->int64_at(2);
    if (!allocated) return std::unexpected(allocated.error());
    lengths.push_back(*logical);
    groups.push_back(Json{{"count", *count},
                          {"logical_each", *logical},
                          {"referenced_file_blocks_bytes", *allocated}});
  }

  if (!lengths.empty()) {
    // Group index by length; each group keeps its first paths in the
    // catalog's order.
    std::unordered_map<std::int64_t, std::size_t> group_of;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      group_of.emplace(lengths[i], i);
      groups[i]["examples"] = Json::array();
    }
    auto st = db->prepare(kCandidateSql);
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // A length of another type belongs to no group of integer lengths.
      if (st->column_type(0) != SQLITE_INTEGER) continue;
      const auto it = group_of.find(st->column_int64(0));
      if (it == group_of.end()) continue;
      Json& examples = groups[it->second]["examples"];
      if (examples.size() == kExamples) continue;
      auto path = st->text_at(1);
      if (!path) return std::unexpected(path.error());
      examples.push_back(std::move(*path));
    }
  }
  return Json{{"groups", std::move(groups)},
              {"notice", kDuplicatesNotice},
              {"verified", false}};
}

}  // namespace korvane
