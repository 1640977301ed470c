# The message forms of vectors and sets, the unloader registry and the
# message helpers by name: target hv_proto, over the vector core and the
# schema (the core itself stays free of the schema).
add_library(hv_proto STATIC
  ${CMAKE_CURRENT_LIST_DIR}/proto_init.cc
  ${CMAKE_CURRENT_LIST_DIR}/proto_options.cc
  ${CMAKE_CURRENT_LIST_DIR}/proto_registry.cc
  ${CMAKE_CURRENT_LIST_DIR}/proto_load.cc
  ${CMAKE_CURRENT_LIST_DIR}/proto_unload.cc
  ${CMAKE_CURRENT_LIST_DIR}/messages.cc
)
target_link_libraries(hv_proto PUBLIC hv api)

mirvanta_test(hv_proto_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/proto_registry_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/proto_roundtrip_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/messages_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/deep_input_test.cc
  LIBS hv_proto
)
