/*
 * Tests the scheduler's due-time arithmetic, the order of scans and rescan requests under a fake
 * clock, failure recording, and the scan child's argument vector.
 */
#include "engine/serve/scheduler.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/serve/scan_child.h"

namespace korvane {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(InitialDue, UsesTheLastCompletionOrNow) {
  const std::int64_t now = 1'000'000;
  struct Case {
    const char* what;
    Result<Json> status;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"completed an hour ago",
       Json{{"scan", {{"completed", now - 3600}}}}, now - 3600 + 21600},
      {"no catalog", Json{{"index_ready", false}, {"scan", nullptr}}, now},
      {"unreadable catalog", fail("Cannot open"), now},
      {"completed not an integer", Json{{"scan", {{"completed", 1.5}}}}, now},
      {"completed missing", Json{{"scan", Json::object()}}, now},
      {"completed beyond int64",
       Json{{"scan", {{"completed", std::uint64_t{1} << 63}}}}, now},
      {"completed negative", Json{{"scan", {{"completed", -100}}}},
       -100 + 21600},
  };
  for (const auto& c : cases)
    EXPECT_EQ(initial_due(c.status, now, 21600), c.expected) << c.what;
  EXPECT_EQ(initial_due(Json{{"scan", {{"completed", kMax - 5}}}}, now,
                        UINT64_MAX),
            kMax);
}

TEST(AddSaturating, HoldsAtTheLargestTime) {
  EXPECT_EQ(add_saturating(10, 60), 70);
  EXPECT_EQ(add_saturating(kMax - 1, 60), kMax);
  EXPECT_EQ(add_saturating(0, UINT64_MAX), kMax);
  // The minimum plus UINT64_MAX lands exactly on kMax without needing the cap.
  EXPECT_EQ(add_saturating(std::numeric_limits<std::int64_t>::min(),
                           UINT64_MAX),
            kMax);
}

// A scheduler whose clock the test moves and whose scans advance it.
struct Harness {
  std::int64_t clock = 1000;
  std::int64_t scan_takes = 0;
  int scans = 0;
  bool running_seen = false;
  Status scan_result = {};
  std::vector<std::string> failures;
  std::atomic<bool> running{false}, rescan{false};

  // The returned Scheduler's deps capture this Harness, so the Harness must outlive the Scheduler
  // and stay where it is.
  Scheduler make(std::int64_t due, std::uint64_t interval = 60) {
    return Scheduler(interval, due, running, rescan,
                     SchedulerDeps{
                         .clock = [this] { return clock; },
                         .run_scan =
                             [this]() -> Status {
                           ++scans;
                           // Records the shared flag during the scan, which shows that tick sets
                           // it before calling run_scan.
                           running_seen = running.load();
                           clock += scan_takes;
                           return scan_result;
                         },
                         .record_failure =
                             [this](const Error& e) {
                               failures.push_back(e.text());
                             },
                     });
  }
};

TEST(Scheduler, ScansWhenDueAndCountsTheIntervalFromTheScanEnd) {
  Harness h;
  h.scan_takes = 500;
  Scheduler s = h.make(h.clock);
  EXPECT_TRUE(s.tick());
  EXPECT_EQ(h.scans, 1);
  EXPECT_TRUE(h.running_seen);
  EXPECT_FALSE(h.running.load());
  // The scan moves the clock from 1000 to 1500, and the 60-second interval counts from there.
  EXPECT_EQ(s.next_due(), 1000 + 500 + 60);
  h.clock = 1559;
  EXPECT_FALSE(s.tick());
  h.clock = 1560;
  EXPECT_TRUE(s.tick());
  EXPECT_EQ(h.scans, 2);
  EXPECT_TRUE(h.failures.empty());
}

TEST(Scheduler, ARescanRequestIsConsumedOnceAndAfterATimedScan) {
  Harness h;
  // The next due time is an hour away, so only a request can cause a scan here.
  Scheduler s = h.make(h.clock + 3600);
  EXPECT_FALSE(s.tick());
  h.rescan = true;
  EXPECT_TRUE(s.tick());
  EXPECT_FALSE(h.rescan.load());
  // The scan took no time, so the next due time is 1060; at 1000 the clock is not due, and the
  // consumed request cannot repeat the scan.
  EXPECT_FALSE(s.tick());
  EXPECT_EQ(h.scans, 1);

  // Due and requested together: the request survives for one more scan.
  h.clock = s.next_due();
  h.rescan = true;
  // The clock alone makes this tick due, so the request is never read and stays set.
  EXPECT_TRUE(s.tick());
  EXPECT_TRUE(h.rescan.load());
  // The leftover request causes this scan; after it, nothing is pending.
  EXPECT_TRUE(s.tick());
  EXPECT_FALSE(s.tick());
  EXPECT_EQ(h.scans, 3);
}

TEST(Scheduler, AFailedScanIsRecordedAndRetriedAfterTheInterval) {
  Harness h;
  h.scan_result = fail("Metadata scanner failed (exit status: 1)");
  // An interval of UINT64_MAX saturates the next due time at kMax.
  Scheduler s = h.make(h.clock, UINT64_MAX);
  EXPECT_TRUE(s.tick());
  EXPECT_EQ(h.failures,
            std::vector<std::string>{"Metadata scanner failed (exit status: 1)"});
  EXPECT_EQ(s.next_due(), kMax);
  EXPECT_FALSE(h.running.load());
}

// The scan child is the engine's own `scan`; elevated, it goes through sudo
// in its non-interactive form, which fails rather than ask for a password.
TEST(ScanChild, RunsTheEngineOrNonInteractiveSudo) {
  const EngineContext ctx{"/state dir", "/scan root"};
  const std::vector<std::string> scan = {"/opt/k/tessary", "--data", "/state dir",
                                         "--root", "/scan root", "scan"};
  EXPECT_EQ(scan_command("/opt/k/tessary", ctx, false), scan);
  std::vector<std::string> elevated = {"/usr/bin/sudo", "-n"};
  elevated.insert(elevated.end(), scan.begin(), scan.end());
  EXPECT_EQ(scan_command("/opt/k/tessary", ctx, true), elevated);
}

}  // namespace
}  // namespace korvane
