# The session index's writers beside its readers: a writer's longest wait
# beside three threads counting back to back, against the longest count;
# and the heap per entry of 8,000,000 entries in batches, all shards
# compact against one shard in bytes. Run:
# build/bench/memory_index_writers_bench; a summary follows the runs.
if(TARGET memory)
  mirvanta_benchmark(memory_index_writers_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_index_writers_bench.cc LIBS memory)
endif()
