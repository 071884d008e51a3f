/*
 * Tests route and measure_in_child with a fake child runner that records each argument vector and
 * returns a preset result, so no process is started. The cases cover exact path matching, query
 * errors taking precedence, routes that answer from state alone, the checks that come before any
 * measure child, and how each child outcome becomes a reply.
 */
#include "engine/serve/router.h"

#include <sys/wait.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "engine/query/query.h"

namespace korvane {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The context takes the state directory first and the root second, so the state directory is
    // "/data" inside the temporary root.
    ctx_ = {dir_ + "/data", dir_};
    deps_.executable = [] { return Result<std::string>("/engine"); };
    deps_.run_child = [this](const std::vector<std::string>& argv)
        -> Result<Captured> {
      children_.push_back(argv);
      return child_result_;
    };
  }

  std::string error_of(std::string_view target) {
    auto r = route(ctx_, target, deps_);
    EXPECT_FALSE(r) << target << " answered " << r->dump();
    // Returns "" when the route wrongly succeeded, so the caller's comparison fails as well.
    return r ? "" : r.error().text();
  }

  testing::TempDir tmp_{"korvane-serve-router"};
  std::string dir_;
  EngineContext ctx_;
  RouterDeps deps_;
  std::vector<std::vector<std::string>> children_;
  Result<Captured> child_result_ = Captured{};
};

TEST_F(RouterTest, PathsAreExactAndTheQueryIsParsedFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/nothing", "Unknown endpoint"},
      {"/api/status/", "Unknown endpoint"},
      {"/api/%73tatus", "Unknown endpoint"},
      {"/API/status", "Unknown endpoint"},
      {"/?x=1", "Unknown endpoint"},
      {"/api/rescan", "Unknown endpoint"},
      {"/api/status?x=%4", "Invalid percent encoding"},
      {"/api/status?x=%zz", "invalid digit found in string"},
      {"/api/nothing?x=%4", "Invalid percent encoding"},
      {"/api/capacity?%FF=1", "invalid utf-8 sequence"},
  };
  for (const auto& [target, error] : cases)
    EXPECT_EQ(error_of(target), error) << target;
}

TEST_F(RouterTest, StateRoutesAnswerBeforeAnyScan) {
  auto progress = route(ctx_, "/api/progress?ignored=1", deps_);
  ASSERT_TRUE(progress) << progress.error().text();
  EXPECT_EQ(*progress, (Json{{"state", "not_started"}}));
  auto capacity = route(ctx_, "/api/capacity", deps_);
  ASSERT_TRUE(capacity) << capacity.error().text();
  EXPECT_TRUE(capacity->is_object());
}

TEST_F(RouterTest, MeasureAdmitsOnlyExistingCataloguedPathsBeforeAChild) {
  // With no "q" the path is empty, and realpath rejects it with ENOENT.
  EXPECT_EQ(error_of("/api/measure"), "No such file or directory");
  EXPECT_EQ(error_of("/api/measure?q=" + dir_ + "/missing"),
            "No such file or directory");
  // "%00" decodes to a NUL byte, which is refused before realpath runs.
  EXPECT_EQ(error_of("/api/measure?q=" + dir_ + "%00x"), "Invalid argument");
  // An existing path the index does not know fails with the dossier's own
  // error ("." and links resolved first).
  const std::string dossier_error = plan(ctx_, dir_).error().text();
  EXPECT_EQ(error_of("/api/measure?q=" + dir_ + "/./"), dossier_error);
  // No case got past the admission checks to the runner.
  EXPECT_TRUE(children_.empty());
}

TEST_F(RouterTest, MeasureChildArgumentsAndOutcomes) {
  child_result_ = Captured{ExitStatus{0}, R"({"files":3})"};
  auto ok = measure_in_child("/state dir", "/a b/c", deps_);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (Json{{"files", 3}}));
  ASSERT_EQ(children_.size(), 1u);
  EXPECT_EQ(children_[0], (std::vector<std::string>{
                              "/engine", "--data", "/state dir", "--json",
                              "measure", "/a b/c"}));

  // 1 << 8 is exit code 1 in wait-status form; the output is ignored once the status fails.
  child_result_ = Captured{ExitStatus{1 << 8}, R"({"files":3})"};
  EXPECT_EQ(measure_in_child("/s", "/p", deps_).error().text(), kMeasureFailed);
  // A raw SIGKILL status is a child killed by a signal, which also gives kMeasureFailed.
  child_result_ = Captured{ExitStatus{SIGKILL}, ""};
  EXPECT_EQ(measure_in_child("/s", "/p", deps_).error().text(), kMeasureFailed);

  child_result_ = Captured{ExitStatus{0}, "not json"};
  auto bad = measure_in_child("/s", "/p", deps_);
  ASSERT_FALSE(bad);
  // Bad JSON from a successful child surfaces the parser's own error rather than kMeasureFailed.
  EXPECT_NE(bad.error().text(), kMeasureFailed);
  EXPECT_FALSE(bad.error().text().empty());

  // A failure to start the child passes its error through unchanged.
  child_result_ = std::unexpected(Error{"Permission denied", {}});
  EXPECT_EQ(measure_in_child("/s", "/p", deps_).error().text(),
            "Permission denied");
}

}  // namespace
}  // namespace korvane
