# The store's views beside the bare kv layer on the same data, in one run:
# point gets, existence tests, and prefix scans with and without values.
# Run: build/bench/badger_bench (or ./run.sh bench); a table of ratios
# (view speed / bare layer speed) follows the runs.
mirvanta_benchmark(badger_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/badger_bench.cc LIBS badger)
