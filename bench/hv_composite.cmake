# Composition speed: Set.Compose with 3 and 16 members and Sequence.Compose
# with 16 members per model, beside the long way (every operand built whole,
# a Learner, a bind, markers drawn afresh). Run: build/bench/hv_composite_bench
# (or ./run.sh bench); a summary table in µs per composition follows the runs.
mirvanta_benchmark(hv_composite_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hv_composite_bench.cc LIBS hv)
