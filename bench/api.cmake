# The message codec beside the runtime's own calls it wraps. Run:
# build/bench/api_bench (or ./run.sh bench).
mirvanta_benchmark(api_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_bench.cc LIBS api)
