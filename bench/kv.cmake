# The key-value layer beside raw RocksDB, in one run: single-entry commits,
# random gets, full prefix scans with and without values, and commits from
# 8 threads. Run: build/bench/kv_bench (or ./run.sh bench); a table of
# ratios (layer speed / raw speed) follows the runs.
mirvanta_benchmark(kv_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kv_bench.cc LIBS kv)
