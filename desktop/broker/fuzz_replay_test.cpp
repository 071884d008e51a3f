// Replays the fuzz corpus through the fuzz target, so every input that once
// mattered keeps running in the ordinary test suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace korvane {
void fuzzRequest(std::string_view bytes);

namespace {

TEST(RequestFuzzCorpus, ReplaysWithoutCrashing) {
  namespace fs = std::filesystem;
  int replayed = 0;
  for (const auto& entry : fs::directory_iterator(KORVANE_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    fuzzRequest(bytes.str());
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "corpus missing at " << KORVANE_FUZZ_CORPUS;
  std::error_code ec;
  fs::remove_all("/tmp/korvane-fuzz-" + std::to_string(::getpid()), ec);
}

}  // namespace
}  // namespace korvane
