// Runs a fuzz target without libFuzzer: its seeds, the files (or directories of files) named on
// the command line, then a fixed number of inputs made from the seeds by seeded mutations, so a
// run is the same on every build and every machine.
//
//   NAME_fuzz [--runs N] [FILE|DIR ...]
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/fuzz/fuzz_target.h"

namespace {

namespace fs = std::filesystem;
using qvfuzz::Input;

// xorshift64*: small, seeded, the same everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1DULL;
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

 private:
  uint64_t s_;
};

// One to four of: flip a bit, set a byte, insert or erase a run, cut the end, splice in a piece
// of another input, or swap two bytes.
Input mutate(const std::vector<Input>& pool, Random& rnd) {
  Input x = pool[rnd.below(pool.size())];
  const size_t edits = 1 + rnd.below(4);
  for (size_t e = 0; e < edits; ++e) {
    const size_t at = rnd.below(x.size() + 1);
    switch (rnd.below(7)) {
      case 0:
        if (!x.empty()) x[rnd.below(x.size())] ^= static_cast<uint8_t>(1u << rnd.below(8));
        break;
      case 1:
        if (!x.empty()) x[rnd.below(x.size())] = static_cast<uint8_t>(rnd.next());
        break;
      case 2: {
        Input run(1 + rnd.below(16));
        for (auto& b : run) b = static_cast<uint8_t>(rnd.next());
        x.insert(x.begin() + static_cast<long>(at), run.begin(), run.end());
        break;
      }
      case 3:
        x.erase(x.begin() + static_cast<long>(at),
                x.begin() + static_cast<long>(std::min(x.size(), at + 1 + rnd.below(32))));
        break;
      case 4:
        x.resize(at);
        break;
      case 5: {
        const Input& other = pool[rnd.below(pool.size())];
        if (other.empty()) break;
        const size_t from = rnd.below(other.size());
        const size_t n = 1 + rnd.below(other.size() - from);
        x.insert(x.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from),
                 other.begin() + static_cast<long>(from + n));
        break;
      }
      default:
        if (x.size() > 1) std::swap(x[rnd.below(x.size())], x[rnd.below(x.size())]);
        break;
    }
  }
  return x;
}

Input read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void run(const Input& x) { LLVMFuzzerTestOneInput(x.data(), x.size()); }

}  // namespace

int main(int argc, char** argv) {
  long runs = 0;
  std::vector<Input> pool = qvfuzz::seeds();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::strtol(argv[++i], nullptr, 10);
    } else if (fs::is_directory(argv[i])) {
      for (const auto& entry : fs::directory_iterator(argv[i])) {
        if (entry.is_regular_file()) pool.push_back(read_file(entry.path()));
      }
    } else {
      pool.push_back(read_file(argv[i]));
    }
  }
  for (const Input& x : pool) run(x);
  if (pool.empty()) pool.push_back({});
  Random rnd(0x51ED5EED);
  for (long k = 0; k < runs; ++k) run(mutate(pool, rnd));
  std::printf("%zu seed and given inputs, %ld generated: no finding\n", pool.size(), runs);
  return 0;
}
