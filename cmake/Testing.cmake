# mirvanta_test(<name> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest binary and registers each of its tests with ctest,
# labelled `cxx`. Target mirvanta_cxx_tests builds them all (the thread
# sanitizer build runs only these); the fuzz build defines but never builds
# or runs them.
find_package(GTest REQUIRED)
include(GoogleTest)
add_custom_target(mirvanta_cxx_tests)

function(mirvanta_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(MIRVANTA_SANITIZE STREQUAL "fuzz")
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_dependencies(mirvanta_cxx_tests ${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS cxx)
endfunction()

# mirvanta_benchmark(<name> SOURCES <files...> LIBS <targets...>)
# Benchmarks are built with the rest but never run by ctest; sanitizer
# builds leave them out (their figures would mean nothing there).
function(mirvanta_benchmark name)
  if(NOT MIRVANTA_SANITIZE STREQUAL "")
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
