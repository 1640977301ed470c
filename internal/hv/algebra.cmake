# Sets and frame measures, the learner and the domain algebra: part of target
# hv (the composites and message forms build on them), tested on their own.
target_sources(hv PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/set.cc
  ${CMAKE_CURRENT_LIST_DIR}/learner.cc
  ${CMAKE_CURRENT_LIST_DIR}/algebra.cc
)

mirvanta_test(hv_algebra_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/set_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/learner_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/algebra_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/winner_search_test.cc
  LIBS hv
)
