# Bundling: BundleWithSet, learner steps past the cap and single observations
# per model and member count, beside the memory floor of reading the members.
# Run: build/bench/hv_algebra_bench (or ./run.sh bench); a summary table in
# ns and cycles per segment follows the runs.
mirvanta_benchmark(hv_algebra_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hv_algebra_bench.cc LIBS hv)
