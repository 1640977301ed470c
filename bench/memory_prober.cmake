# Finding a stored set from a member through the near-neighbour prober,
# split into its phases, beside a scan of every stored item, against the
# number of stored sets, models 0 and 1. Run: build/bench/memory_prober_bench;
# a table follows the runs.
if(TARGET badger)
  mirvanta_benchmark(memory_prober_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_prober_bench.cc LIBS badger)
endif()
