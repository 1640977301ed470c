# Pickers and producers as messages, in both directions, over the real store
# (the store's folder comes after this one; the link is resolved once every
# folder is read).
mirvanta_test(memory_proto_forms_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/picker_proto_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/producer_testing.cc
    ${CMAKE_CURRENT_LIST_DIR}/producer_proto_test.cc
  LIBS badger
)
