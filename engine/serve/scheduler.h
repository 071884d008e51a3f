// The refresh scheduler: one scan child at a time, due an interval after
// the last scan ended, or within a second of an accepted rescan request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/error.h"
#include "common/json.h"

namespace korvane {

// t + interval, held at the largest time instead of overflowing.
std::int64_t add_saturating(std::int64_t t, std::uint64_t interval);

// The first due time: an interval after the catalog's last completed scan,
// or `now` when the status reply names none.
std::int64_t initial_due(const Result<Json>& status, std::int64_t now,
                         std::uint64_t interval);

struct SchedulerDeps {
  std::function<std::int64_t()> clock;
  std::function<Status()> run_scan;                 // waits for the child
  std::function<void(const Error&)> record_failure;
};

class Scheduler {
 public:
  Scheduler(std::uint64_t interval, std::int64_t next_due,
            std::atomic<bool>& scan_running,
            std::atomic<bool>& rescan_requested, SchedulerDeps deps);

  // One pass: scans when due or when a rescan was requested. True when a
  // scan ran.
  bool tick();
  std::int64_t next_due() const { return next_due_; }

  // tick() once a second, forever.
  [[noreturn]] void run();

 private:
  std::uint64_t interval_;
  std::int64_t next_due_;
  std::atomic<bool>& scan_running_;
  std::atomic<bool>& rescan_requested_;
  SchedulerDeps deps_;
};

}  // namespace korvane
