// Same-size duplicate candidates: leads from the catalog alone, never
// content-verified.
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
constexpr const char* kExampleSql =
    "SELECT path FROM entries WHERE kind='file' AND logical=?1 AND files=1 "
    "AND risk!='protected' LIMIT 8";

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

  auto example_st = db->prepare(kExampleSql);
  if (!example_st) return std::unexpected(example_st.error());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (auto reset = example_st->reset(); !reset)
      return std::unexpected(reset.error());
    example_st->bind(1, lengths[i]);
    Json examples = Json::array();
    for (;;) {
      auto more = example_st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto path = example_st->text_at(0);
      if (!path) return std::unexpected(path.error());
      examples.push_back(std::move(*path));
    }
    groups[i]["examples"] = std::move(examples);
  }
  return Json{{"groups", std::move(groups)},
              {"notice", kDuplicatesNotice},
              {"verified", false}};
}

}  // namespace korvane
