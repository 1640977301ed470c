# mirvanta_test(<name> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest binary and registers each of its tests with ctest.
find_package(GTest REQUIRED)
include(GoogleTest)

function(mirvanta_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# mirvanta_benchmark(<name> SOURCES <files...> LIBS <targets...>)
# Benchmarks are built with the rest but never run by ctest.
function(mirvanta_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
