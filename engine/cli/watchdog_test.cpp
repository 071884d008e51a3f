#include "engine/cli/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(WatchdogDeathTest, ExpiryWritesTimeoutObjectAndExits124) {
  EXPECT_EXIT(
      {
        Watchdog dog(100ms, [] { measure_timed_out(); });
        ::sleep(5);
      },
      ::testing::ExitedWithCode(124),
      R"(^\{"complete":false,"error":"Measurement timed out; narrow selection"\}
$)");
}

// The limits leave a loaded machine room to oversleep each beat by more
// than a second; the beats and the raised limit still outlast the first
// limit as a whole.
TEST(Watchdog, BeatsAndStopKeepItQuiet) {
  std::atomic<int> fired = 0;
  {
    Watchdog dog(2s, [&] { ++fired; });
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(400ms);
      dog.beat();
    }
    dog.set_limit(10s);
    std::this_thread::sleep_for(2200ms);
    dog.stop();
  }
  EXPECT_EQ(fired, 0);
  Watchdog quick(10ms, [&] { ++fired; });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fired == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // room to fire again, which it must not
  quick.stop();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace korvane
