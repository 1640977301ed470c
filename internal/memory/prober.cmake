# Finding by meaning: the near-neighbour prober and the relational pickers,
# in target memory, tested over the real store (the store's folder comes
# after this one; the link is resolved once every folder is read).
target_sources(memory PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/prober.cc
  ${CMAKE_CURRENT_LIST_DIR}/prober_run.cc
  ${CMAKE_CURRENT_LIST_DIR}/relational.cc
)

mirvanta_test(memory_prober_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/producer_testing.cc
    ${CMAKE_CURRENT_LIST_DIR}/prober_crosscheck_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/prober_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/relational_test.cc
  LIBS badger
)
