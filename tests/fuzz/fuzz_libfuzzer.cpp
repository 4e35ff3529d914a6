// Under libFuzzer: with QV_FUZZ_SEED_DIR set, the target first writes its seeds into that
// directory, which the run then takes as its corpus.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("QV_FUZZ_SEED_DIR");
  if (dir == nullptr) return 0;
  std::filesystem::create_directories(dir);
  const std::vector<qvfuzz::Input> seeds = qvfuzz::seeds();
  for (size_t k = 0; k < seeds.size(); ++k) {
    std::ofstream(std::filesystem::path(dir) / ("seed-" + std::to_string(k)), std::ios::binary)
        .write(reinterpret_cast<const char*>(seeds[k].data()),
               static_cast<std::streamsize>(seeds[k].size()));
  }
  return 0;
}
