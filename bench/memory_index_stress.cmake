# The session index under threads that keep its shards' records held: many
# readers or writers of one shard, a batch over four read shards, impressions
# from a callback beside a long read, a writer beside nested readers, and
# writers of one shard among themselves; each case with deadlines, so that
# stuck threads are reported rather than waited for. Run:
# build/bench/memory_index_stress_bench (MIRVANTA_STRESS_CASES=ace picks cases).
if(TARGET memory)
  mirvanta_benchmark(memory_index_stress_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_index_stress_bench.cc LIBS memory)
endif()
