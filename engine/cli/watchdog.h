// A thread that ends the process when the main thread stops reporting in
// time. Shares only its timer with the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace korvane {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the thread. When `limit` passes without beat(), set_limit() or
  // stop(), `expire` runs on the watchdog thread; it must end the process
  // (with _exit, never exit: other threads are still running).
  Watchdog(Clock::duration limit, std::function<void()> expire);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();

  // Restarts the timer.
  void beat();
  // Changes the limit (for a new phase of work) and restarts the timer.
  void set_limit(Clock::duration limit);
  // Ends the thread without expiring and waits for it. Idempotent.
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  Clock::duration limit_;
  Clock::time_point deadline_;
  bool stopped_ = false;
  std::function<void()> expire_;
  std::thread thread_;
};

// Writes the measurement timeout object to stderr and exits with 124.
[[noreturn]] void measure_timed_out();

// How long a command-line measurement may take.
inline constexpr auto kMeasureLimit = std::chrono::seconds(20);

}  // namespace korvane
