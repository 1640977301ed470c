// The parts every fuzz target shares: seed writing at start-up and the
// failure report.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_target.h"

namespace mirvanta::fuzz {

void Fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz property broken: %.*s: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace mirvanta::fuzz

// libFuzzer calls this once before the first input; the replayer does too.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("MIRVANTA_FUZZ_WRITE_SEEDS");
  if (dir == nullptr || *dir == '\0') return 0;
  std::filesystem::create_directories(dir);
  const std::vector<std::string> seeds = mirvanta::fuzz::Seeds();
  for (size_t i = 0; i < seeds.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%04zu", i);
    std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
    out.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
    if (!out) {
      std::fprintf(stderr, "cannot write seed %s into %s\n", name, dir);
      std::exit(1);
    }
  }
  std::exit(0);
}
