# The vector core: hashing, drawing, bind/release/power/overlap/perturb per
# model, beside plain scalar versions. Run: build/bench/hv_core_bench (or
# ./run.sh bench); a summary table in ns per segment follows the runs.
mirvanta_benchmark(hv_core_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hv_core_bench.cc LIBS hv)
