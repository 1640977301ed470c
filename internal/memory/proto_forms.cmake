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

# The messages ProtoLoad writes, against messages built by hand on the
# pure-Python runtime from the same schema files.
add_executable(memory_proto_forms_crosscheck_tool
  ${CMAKE_CURRENT_LIST_DIR}/proto_forms_crosscheck_tool.cc)
target_link_libraries(memory_proto_forms_crosscheck_tool PRIVATE memory)
add_dependencies(memory_proto_forms_crosscheck_tool api_python)
add_test(NAME memory_proto_forms_python_crosscheck
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/proto_forms_crosscheck_test.py
          --pygen ${PROJECT_BINARY_DIR}/api/py
          --tool $<TARGET_FILE:memory_proto_forms_crosscheck_tool>)
