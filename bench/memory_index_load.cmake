# The session index under the load the set producer puts on it: heap per
# stored set per model (sets stored through the real producer into a store
# in memory), and impressions from 1 and 8 writer threads, straight into the
# index and through Set beside a store whose index keeps nothing. Run:
# build/bench/memory_index_load_bench; tables follow the runs.
if(TARGET badger)
  mirvanta_benchmark(memory_index_load_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_index_load_bench.cc LIBS badger)
endif()
