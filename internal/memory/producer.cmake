# The producers and the write-then-read road, tested over the real store
# (the store's folder comes after this one; the link is resolved once every
# folder is read).
mirvanta_test(memory_road_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/producer_testing.cc
    ${CMAKE_CURRENT_LIST_DIR}/producer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/producer_relation_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/producer_model_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/producer_set_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/road_test.cc
  LIBS badger
)
