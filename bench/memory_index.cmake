# The session index beside a literal reading of it, in one run: Impress of a
# model-1 vector's 1024 bits, Iterate of a slot, heap per stored hint at
# 10^5 vectors; and the fill runs, the heap per impression of an index
# loaded as set writes load it, models 0 to 2. Run:
# build/bench/memory_index_bench (or ./run.sh bench); a summary of ratios
# (session speed / literal speed) follows the runs.
if(TARGET badger)
  mirvanta_benchmark(memory_index_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_index_bench.cc LIBS badger memory)
endif()
