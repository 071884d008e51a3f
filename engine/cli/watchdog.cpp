/*
 * Runs a background thread that sleeps until a deadline shared under mu_ with beat and set_limit,
 * and runs the expiry callback once when that deadline passes. measure_timed_out is such a
 * callback for command-line measurements.
 */
#include "engine/cli/watchdog.h"

#include <unistd.h>

#include <string>

#include "common/json.h"

namespace korvane {

Watchdog::Watchdog(Clock::duration limit, std::function<void()> expire)
    : limit_(limit), deadline_(Clock::now() + limit), expire_(std::move(expire)) {
  // Started last, after every member the thread reads has been initialized.
  thread_ = std::thread([this] { run(); });
}

Watchdog::~Watchdog() { stop(); }

void Watchdog::beat() {
  std::lock_guard lock(mu_);
  deadline_ = Clock::now() + limit_;
}

void Watchdog::set_limit(Clock::duration limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
  deadline_ = Clock::now() + limit_;
}

void Watchdog::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    // The deadline is re-read after each wake, since beat or set_limit may have moved it during
    // the wait.
    if (Clock::now() >= deadline_) {
      // Released before the callback so that beat and stop on other threads do not block on it.
      lock.unlock();
      expire_();
      return;
    }
    cv_.wait_until(lock, deadline_);
  }
}

void measure_timed_out() {
  const std::string line =
      dump_compact(Json{{"complete", false},
                        {"error", "Measurement timed out; narrow selection"}}) +
      "\n";
  // Only write and _exit are used, which bypasses stdio buffers and exit handlers while other
  // threads are still running.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(124);
}

}  // namespace korvane
