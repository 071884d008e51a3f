/*
 * Exercises the status functions against temporary StateDirectories: relabelling in nested JSON,
 * the progress liveness rules over a table of pid values, which entries index_storage counts,
 * capacity figures and errors, and both summary forms built from a hand-made meta table.
 */
#include "engine/query/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/cli/sqlite.h"
#include "engine/cli/state.h"
#include "engine/query/test_catalog.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Accounting, RelabelsAtEveryDepthLastKeyWins) {
  Json in = {{"allocated", 1},
             {"allocated_bytes", 2},
             {"list", {{{"counted_allocated_bytes", 3}}, {{"x", {{"allocated", 4}}}}}},
             {"other", "kept"}};
  Json out = accounting(in);
  // Both allocated keys sit in the top object; allocated_bytes is handled second, so its 2
  // replaces the 1.
  EXPECT_EQ(out, (Json{{"allocation_status", "not_measured"},
                       {"physical_data_bytes", nullptr},
                       {"referenced_file_blocks_bytes", 2},
                       {"list",
                        {{{"allocation_status", "not_measured"},
                          {"physical_data_bytes", nullptr},
                          {"referenced_file_blocks_bytes", 3}},
                         {{"x",
                           {{"allocation_status", "not_measured"},
                            {"physical_data_bytes", nullptr},
                            {"referenced_file_blocks_bytes", 4}}}}}},
                       {"other", "kept"}}));
  // Scalars pass through untouched.
  EXPECT_EQ(accounting(Json(5)), Json(5));
}

TEST(Progress, MissingCorruptAndLivenessRules) {
  TempDir tmp;
  const std::string file = tmp.path() + "/progress.json";
  EXPECT_EQ(progress(tmp.path()), (Json{{"state", "not_started"}}));
  write(file, "{not json");
  EXPECT_EQ(progress(tmp.path()), (Json{{"state", "not_started"}}));

  // A pid that surely no longer exists: a child we reaped.
  const pid_t child = ::fork();
  // The child exits at once and is reaped below, so probing its pid normally reports ESRCH.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  const std::string alive = std::to_string(::getpid());
  // Only the dead pid flips to interrupted. 0 and -1 fail the lower bound, 2147483648 is one above
  // INT_MAX, 1.5 is no integer and a quoted pid is a string. Those stay scanning, as does this
  // live process's pid.
  const struct {
    std::string pid;
    const char* state;
  } cases[] = {
      {dead, "interrupted"},   {alive, "scanning"},    {"0", "scanning"},
      {"-1", "scanning"},      {"2147483648", "scanning"},
      {"1.5", "scanning"},     {"\"" + dead + "\"", "scanning"},
  };
  for (const auto& c : cases) {
    write(file, R"({"state":"scanning","started":1,"pid":)" + c.pid + "}");
    EXPECT_EQ(progress(tmp.path())["state"], c.state) << c.pid;
  }
  // Records not in the scanning state come back exactly as stored.
  write(file, R"({"completed":5,"entries":1,"errors":0,"state":"idle"})");
  EXPECT_EQ(progress(tmp.path()),
            (Json{{"completed", 5}, {"entries", 1}, {"errors", 0}, {"state", "idle"}}));
  // A valid non-object record is returned as is, not replaced by not_started.
  write(file, "[1,2]");
  EXPECT_EQ(progress(tmp.path()), Json::array({1, 2}));
}

TEST(IndexStorage, CountsOnlyTopLevelRegularFiles) {
  TempDir tmp;
  write(tmp.path() + "/ten", "0123456789");
  // The subdirectory, its large file and the symlink to it must all be excluded, leaving only ten.
  fs::create_directory(tmp.path() + "/sub");
  write(tmp.path() + "/sub/inner", std::string(100000, 'x'));
  fs::create_symlink(tmp.path() + "/sub/inner", tmp.path() + "/link");
  struct stat st;
  ASSERT_EQ(::stat((tmp.path() + "/ten").c_str(), &st), 0);
  const Json storage = index_storage(tmp.path());
  EXPECT_EQ(storage["logical"], 10);
  EXPECT_EQ(storage["allocated"], st.st_blocks * 512);
  EXPECT_EQ(storage["excluded_from_inventory"], true);
  ASSERT_EQ(storage["files"].size(), 1u);
  EXPECT_EQ(storage["files"][0]["name"], "ten");
  // A missing StateDirectory still yields a well-formed reply with no files.
  EXPECT_EQ(index_storage(tmp.path() + "/missing")["files"], Json::array());
}

TEST(Capacity, LiveFiguresAndErrors) {
  auto cap = capacity("/");
  ASSERT_TRUE(cap);
  // Holds because used counts from f_bfree while free counts the smaller f_bavail.
  EXPECT_LE((*cap)["free_bytes"].get<std::uint64_t>() +
                (*cap)["used_bytes"].get<std::uint64_t>(),
            (*cap)["total_bytes"].get<std::uint64_t>());
  auto missing = capacity("/nonexistent/korvane");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Capacity unavailable: No such file or directory");
  // An embedded NUL is rejected before statvfs could see a truncated path.
  EXPECT_FALSE(capacity(std::string("/\0x", 3)));
}

class Summary : public ::testing::Test {
 protected:
  // Creates index.sqlite with only a meta table; a null record leaves it empty.
  void make_catalog(const char* record) {
    auto db = Database::open(tmp.path() + "/index.sqlite",
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db->exec("CREATE TABLE meta(value TEXT)"));
    if (record) {
      auto st = db->prepare("INSERT INTO meta VALUES(?1)");
      st->bind(1, std::string_view(record));
      ASSERT_TRUE(st->step());
    }
  }
  TempDir tmp;
};

TEST_F(Summary, FirstLaunchForm) {
  auto s = summary({tmp.path(), "/"});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["index_ready"], false);
  EXPECT_EQ((*s)["state"], "awaiting_first_scan");
  EXPECT_TRUE((*s)["scan"].is_null());
  EXPECT_EQ((*s)["categories"], Json::array());
  EXPECT_EQ((*s)["progress"], (Json{{"state", "not_started"}}));
  EXPECT_TRUE((*s)["capacity"].contains("total_bytes"));
  // The first-launch form measures the context root, so an absent root fails the whole reply.
  EXPECT_FALSE(summary({tmp.path(), "/nonexistent/root"}));
}

TEST_F(Summary, ReadyFormCopiesRecordAndFallsBackToSlash) {
  make_catalog(R"({"root":7,"files":2})");
  // The context root does not exist, but the record's non-string root sends capacity to /, so the
  // reply succeeds. The record lacks categories, so that field is null.
  auto s = summary({tmp.path(), "/nonexistent/root"});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(s->contains("index_ready"));
  EXPECT_FALSE(s->contains("state"));
  EXPECT_TRUE((*s)["categories"].is_null());
  EXPECT_EQ((*s)["scan"], (Json{{"root", 7}, {"files", 2}}));
}

TEST_F(Summary, EmptyMetaAndUnopenableCatalogAreErrors) {
  make_catalog(nullptr);
  auto empty = summary({tmp.path(), "/"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Query returned no rows");
  fs::remove(tmp.path() + "/index.sqlite");
  // A directory in the catalog's place passes the lstat check but cannot be opened as a database.
  fs::create_directory(tmp.path() + "/index.sqlite");
  auto dir = summary({tmp.path(), "/"});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, kNoIndexMessage);
}

}  // namespace
}  // namespace korvane
