// A small mutation driver for the request fuzz target, for compilers whose
// libFuzzer cannot build this code (clang 14 lacks the C++23 library parts we
// use). Built with GCC's address and undefined-behaviour sanitizers by
// fuzz.sh: request_fuzz SECONDS CORPUS_DIR. Any fault aborts with the
// sanitizer's report; the input is first written to ./crash-input.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Defined by the request fuzz target; this driver calls it once per input, the way libFuzzer
// would.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Pieces spliced in by mutate: JSON punctuation and escapes, the request's key names and value
// words, and path fragments. These let mutations build inputs that reach the decoder and scope
// checks instead of mostly random bytes.
const char* const kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\u0000", "\\ud800", "..",
                               "/", "//", "/./", "\"action\"", "\"path\"", "\"destination\"",
                               "\"list\"", "\"read\"", "\"stat\"", "\"copy\"", "\"text\"",
                               "\"token\"", "null", "true", "1e999", "-0", "\n", ".ssh",
                               "/System/Volumes/Data/Users", "\xC3\xA9", "e\xCC\x81", "\xFF"};

std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& seeds) {
  // Each input gets one to four edits; each edit picks a position from 0 to the size, where the
  // size itself means appending.
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!s.empty() && at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        break;
      case 1:
        // erase clamps the count to the end, so deleting up to 8 bytes at the last position
        // removes just one.
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 2:
        s.insert(at, kTokens[rng() % std::size(kTokens)]);
        break;
      case 3: {
        const auto& other = seeds[rng() % seeds.size()];
        // Splices in a random suffix of a seed; the empty check avoids a modulo by zero.
        if (!other.empty()) s.insert(at, other.substr(rng() % other.size()));
        break;
      }
      default:
        // Inserts a run of 1 to 64 copies of one random byte.
        s.insert(at, std::string(1 + rng() % 64, static_cast<char>(rng())));
    }
  }
  // The cap sits above kRequestLimit (65536), so oversized requests still reach the decoder's
  // limit check.
  if (s.size() > 70000) s.resize(70000);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: request_fuzz SECONDS CORPUS_DIR\n");
    return 2;
  }
  const auto budget = std::chrono::seconds(std::stol(argv[1]));
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2])) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    seeds.push_back(bytes.str());
  }
  // An empty corpus still leaves one seed, so the modulo by seeds.size() never divides by zero.
  if (seeds.empty()) seeds.push_back("{}");
  std::mt19937_64 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + budget;
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string input = mutate(seeds[rng() % seeds.size()], rng, seeds);
    // Written before each run, so when a sanitizer aborts, the failing input is already on disk.
    std::ofstream("crash-input", std::ios::binary | std::ios::trunc) << input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ++runs;
  }
  std::filesystem::remove("crash-input");
  std::printf("%llu inputs, no fault\n", static_cast<unsigned long long>(runs));
  return 0;
}
