/*
 * Schedules scans. initial_due picks the first due time from a status reply. Scheduler::tick scans
 * when the clock reaches the due time or a rescan was requested, sets the shared running flag
 * around the blocking scan, and sets the next due time one interval after the scan ends.
 */
#include "engine/serve/scheduler.h"

#include <chrono>
#include <limits>
#include <thread>

namespace korvane {

std::int64_t add_saturating(std::int64_t t, std::uint64_t interval) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Any int64 plus any uint64 fits in 128 bits, so the sum is exact before the cap; the minimum
  // plus UINT64_MAX lands exactly on the maximum.
  const __int128 sum = static_cast<__int128>(t) + interval;
  return sum > max ? max : static_cast<std::int64_t>(sum);
}

std::int64_t initial_due(const Result<Json>& status, std::int64_t now,
                         std::uint64_t interval) {
  if (!status || !status->is_object()) return now;
  const auto scan = status->find("scan");
  if (scan == status->end() || !scan->is_object()) return now;
  const auto completed = scan->find("completed");
  if (completed == scan->end() || !completed->is_number_integer()) return now;
  // A value above the int64 maximum could not be read as int64, so it counts as no completion.
  if (completed->is_number_unsigned() &&
      completed->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return now;
  return add_saturating(completed->get<std::int64_t>(), interval);
}

Scheduler::Scheduler(std::uint64_t interval, std::int64_t next_due,
                     std::atomic<bool>& scan_running,
                     std::atomic<bool>& rescan_requested, SchedulerDeps deps)
    : interval_(interval),
      next_due_(next_due),
      scan_running_(scan_running),
      rescan_requested_(rescan_requested),
      deps_(std::move(deps)) {}

bool Scheduler::tick() {
  // A timed scan leaves a pending rescan request set: it causes one more
  // scan right after.
  const bool due = deps_.clock() >= next_due_ ||
                   rescan_requested_.exchange(false, std::memory_order_acq_rel);
  if (!due) return false;
  scan_running_.store(true, std::memory_order_release);
  if (auto scanned = deps_.run_scan(); !scanned)
    deps_.record_failure(scanned.error());
  scan_running_.store(false, std::memory_order_release);
  // The clock is read after the scan, so a 500-second scan that starts at 1000 with a 60-second
  // interval is next due at 1560.
  next_due_ = add_saturating(deps_.clock(), interval_);
  return true;
}

void Scheduler::run() {
  for (;;) {
    tick();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace korvane
