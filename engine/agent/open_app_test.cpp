/*
 * Tests bundle location and the sibling-executable path as pure string logic. It then runs real
 * /bin/sh and /bin/sleep children to check wait-status texts, detached starts and a missing
 * desktop executable, so the process tests need those programs.
 */
#include "engine/agent/open_app.h"

#include <gtest/gtest.h>

#include "engine/agent/child.h"

namespace korvane {
namespace {

TEST(AppBundle, NearestAppAncestorElseHomeApplications) {
  struct Case {
    const char* engine;
    const char* home;
    const char* bundle;
  };
  // The cases cover nested bundles, the path itself as a bundle, a leading-dot name, case and
  // extra-suffix mismatches, null, trailing-slash and empty homes, and a relative engine path.
  const Case cases[] = {
      {"/Applications/Korvane.app/Contents/MacOS/tessary", "/Users/a",
       "/Applications/Korvane.app"},
      {"/x/Outer.app/Contents/Inner.app/Contents/MacOS/tessary", nullptr,
       "/x/Outer.app/Contents/Inner.app"},
      {"/x/tool.app", "/Users/a", "/x/tool.app"},  // the path itself counts
      {"/x/.app/tessary", "/Users/a", "/Users/a/Applications/Korvane.app"},
      {"/x/Korvane.App/tessary", "/Users/a/",
       "/Users/a/Applications/Korvane.app"},
      {"/x/Korvane.app.old/tessary", "", "Applications/Korvane.app"},
      {"/usr/local/bin/tessary", nullptr, "Applications/Korvane.app"},
      {"rel/K.app/bin/tessary", nullptr, "rel/K.app"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_bundle_for(c.engine, c.home), c.bundle) << c.engine;
}

TEST(AppBeside, SameFolderAsTheEngine) {
  EXPECT_EQ(desktop_beside("/opt/korvane/bin/tessary"),
            "/opt/korvane/bin/Korvane");
  EXPECT_EQ(desktop_beside("/tessary"), "/Korvane");
}

TEST(Child, WaitStatusTexts) {
  struct Case {
    const char* script;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto status = run_to_end({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(exit_status_text(*status), c.text) << c.script;
  }
}

TEST(Child, DetachedStartReportsEarlyEndsOnly) {
  using std::chrono::milliseconds;
  // A 2000 ms grace leaves the shell ample time to exit, so its end is reported as an early end.
  auto early = start_detached({"/bin/sh", "-c", "exit 3"}, milliseconds(2000));
  ASSERT_TRUE(early);
  ASSERT_TRUE(early->has_value());
  EXPECT_EQ(exit_status_text(**early), "exit status: 3");

  // The 50 ms grace runs out while sleep still has about 300 ms to go, so no status is returned
  // and the child is left running.
  auto running = start_detached({"/bin/sleep", "0.3"}, milliseconds(50));
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());

  // The spawn fails before any waiting starts, so the error comes from start, with the program
  // name prefixed.
  auto missing = start_detached({"/nonexistent/Korvane"}, milliseconds(50));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Cannot start /nonexistent/Korvane: No such file or directory");
}

TEST(OpenBeside, MissingAppIsAStartFailure) {
  // No "Korvane" sits beside this engine path.
  auto result = open_beside("/bin/false-engine", std::chrono::milliseconds(2000));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Cannot start /bin/Korvane: No such file or directory");
}

}  // namespace
}  // namespace korvane
