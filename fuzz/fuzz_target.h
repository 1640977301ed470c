// What a fuzz target defines besides LLVMFuzzerTestOneInput, and what it may
// call. The same target source builds two ways: under libFuzzer in the fuzz
// build, and as a replayer everywhere else, which runs the target's seeds and
// every regression input given on its command line (fuzz/regressions/).
//
// In both forms, MIRVANTA_FUZZ_WRITE_SEEDS=<dir> makes the binary write its
// seeds into <dir> (one file each) and exit before anything else runs.
#ifndef MIRVANTA_FUZZ_FUZZ_TARGET_H_
#define MIRVANTA_FUZZ_FUZZ_TARGET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace mirvanta::fuzz {

// The inputs the target starts from, written by the project's own writers
// (never bytes copied from elsewhere). Defined by each target.
std::vector<std::string> Seeds();

// Reports a broken property and stops the process, which the fuzzer records
// as a crash with the input that caused it.
[[noreturn]] void Fail(std::string_view what, std::string_view detail);

}  // namespace mirvanta::fuzz

#endif  // MIRVANTA_FUZZ_FUZZ_TARGET_H_
