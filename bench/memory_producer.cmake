# The memory's write and read roads (terminal and set producers, Get by
# reference) beside the bare key-value layer doing the same storage work,
# per model. Run: build/bench/memory_producer_bench; a table of ratios and
# splits follows the runs.
if(TARGET badger)
  mirvanta_benchmark(memory_producer_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_producer_bench.cc LIBS badger kv)
endif()
