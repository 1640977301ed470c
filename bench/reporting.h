// What every benchmark of this project prints around Google Benchmark's own
// report: colour only on a terminal, and a line on how the measured code is
// built.
//
// Debian builds its benchmark library without optimisation, and the library
// says so at the top of every run ("Library was built as DEBUG"). That line
// is about the library alone; the line printed after it says how this
// project's code, the code being timed, was compiled.
#ifndef MIRVANTA_BENCH_REPORTING_H_
#define MIRVANTA_BENCH_REPORTING_H_

#include <unistd.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace mirvanta::bench {

// The build type and the flags it adds, as the build folder was configured.
inline constexpr const char* kBuildType = MIRVANTA_BUILD_TYPE;
inline constexpr const char* kBuildFlags = MIRVANTA_BUILD_FLAGS;

// A reporter made by hand keeps the library's colour unless told otherwise,
// even when the output goes to a file or a pipe; this one colours only a
// terminal.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

  bool ReportContext(const Context& context) override {
    const bool ok = ConsoleReporter::ReportContext(context);
    GetOutputStream() << "Code under test: built " << kBuildType << " (" << kBuildFlags
                      << "); a DEBUG notice above is about the benchmark library only.\n";
    return ok;
  }
};

// A reporter that also keeps the fastest repetition of each benchmark
// function, in wall and in CPU time (ns): the machine is shared, and other
// work only ever slows a run down.
class BestTimes : public Reporter {
 public:
  std::map<std::string, double> wall, cpu;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Keep(wall, run.run_name.function_name, run.GetAdjustedRealTime());
      Keep(cpu, run.run_name.function_name, run.GetAdjustedCPUTime());
    }
    Reporter::ReportRuns(runs);
  }

 private:
  static void Keep(std::map<std::string, double>& best, const std::string& name, double t) {
    auto it = best.find(name);
    if (it == best.end() || t < it->second) best[name] = t;
  }
};

// Starts the library on the command line. With `interleave`, the repetitions
// of all benchmarks run interleaved at random, so that a burst of other work
// on the shared machine slows both sides of a comparison alike. False when
// the command line holds an argument the library does not know (it has said
// which).
inline bool Start(int argc, char** argv, bool interleave) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave_flag[] = "--benchmark_enable_random_interleaving=true";
  if (interleave && !args.empty()) args.insert(args.begin() + 1, interleave_flag);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  return !benchmark::ReportUnrecognizedArguments(n, args.data());
}

}  // namespace mirvanta::bench

#endif  // MIRVANTA_BENCH_REPORTING_H_
