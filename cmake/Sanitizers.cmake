# Sanitizer builds. Each lives in a build folder of its own (run.sh uses
# build-asan/, build-tsan/ and build-fuzz/), so the normal build stays as it is.
#
#   -DMIRVANTA_SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer,
#                                every target (the Python module included)
#   -DMIRVANTA_SANITIZE=thread   ThreadSanitizer, the C++ tests only
#   -DMIRVANTA_SANITIZE=fuzz     libFuzzer + ASan + UBSan (clang), the fuzz
#                                targets only
#
# Every report stops the process with a failing status: the run options
# (run.sh) halt on the first error. UBSan is built to recover only so that
# its suppressions (cmake/ubsan.supp) can apply; halting is still the rule.
#
# Tests that must behave differently under a sanitizer test the definitions
# MIRVANTA_ASAN, MIRVANTA_TSAN or MIRVANTA_FUZZ and say why where they do.
set(MIRVANTA_SANITIZE "" CACHE STRING "Sanitizer build: empty, address, thread or fuzz")
set_property(CACHE MIRVANTA_SANITIZE PROPERTY STRINGS "" address thread fuzz)

# What a Python test process needs on top of its usual environment, as
# ENVIRONMENT_MODIFICATION entries (empty outside the address build).
set(MIRVANTA_PYTHON_TEST_ENV "")

if(MIRVANTA_SANITIZE STREQUAL "")
  return()
endif()

# Sanitized code runs slower already; -O1 with line tables keeps the builds
# short and the reports readable.
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endforeach()
add_compile_options(-fno-omit-frame-pointer)

if(MIRVANTA_SANITIZE STREQUAL "address")
  set(flags -fsanitize=address,undefined)
  add_compile_options(${flags})
  add_link_options(${flags})
  add_compile_definitions(MIRVANTA_ASAN=1)
  # The interpreter is not instrumented: the runtime has to be loaded before
  # anything else, and libstdc++ with it, or exceptions thrown there are not
  # seen. The interpreter's own allocations at exit are not ours to judge,
  # so leak checking is off for it.
  foreach(lib libasan.so libstdc++.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${lib}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH "${path}" path)
    list(APPEND preload ${path})
  endforeach()
  list(JOIN preload ":" preload)
  set(MIRVANTA_PYTHON_TEST_ENV
      "LD_PRELOAD=set:${preload}"
      "ASAN_OPTIONS=string_append::detect_leaks=0")
elseif(MIRVANTA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(MIRVANTA_TSAN=1)
elseif(MIRVANTA_SANITIZE STREQUAL "fuzz")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MIRVANTA_SANITIZE=fuzz needs clang (CXX=clang++)")
  endif()
  # Coverage for the fuzzer in every object; the engine itself is linked into
  # the fuzz targets only (fuzz/CMakeLists.txt).
  set(flags -fsanitize=address,undefined)
  add_compile_options(${flags} -fsanitize=fuzzer-no-link)
  add_link_options(${flags})
  add_compile_definitions(MIRVANTA_ASAN=1 MIRVANTA_FUZZ=1)
else()
  message(FATAL_ERROR "MIRVANTA_SANITIZE must be empty, address, thread or fuzz, not '${MIRVANTA_SANITIZE}'")
endif()
