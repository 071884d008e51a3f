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

TEST(Watchdog, BeatsAndStopKeepItQuiet) {
  std::atomic<int> fired = 0;
  {
    Watchdog dog(150ms, [&] { ++fired; });
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(50ms);
      dog.beat();
    }
    dog.set_limit(10s);
    std::this_thread::sleep_for(200ms);
    dog.stop();
  }
  EXPECT_EQ(fired, 0);
  Watchdog quick(10ms, [&] { ++fired; });
  std::this_thread::sleep_for(200ms);
  quick.stop();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace korvane
