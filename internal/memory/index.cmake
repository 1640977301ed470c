# The associative index: entry layouts, the session and permanent kinds and
# the registry of index kinds, in target memory.
target_sources(memory PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/associative_index.cc
  ${CMAKE_CURRENT_LIST_DIR}/index_entry.cc
  ${CMAKE_CURRENT_LIST_DIR}/index_count.cc
  ${CMAKE_CURRENT_LIST_DIR}/index_pending.cc
  ${CMAKE_CURRENT_LIST_DIR}/index_permanent.cc
  ${CMAKE_CURRENT_LIST_DIR}/index_reclaim.cc
  ${CMAKE_CURRENT_LIST_DIR}/index_records.cc
  ${CMAKE_CURRENT_LIST_DIR}/index_session.cc
  ${CMAKE_CURRENT_LIST_DIR}/seen_set.cc
)

mirvanta_test(memory_index_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/associative_index_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/index_entry_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/index_records_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/index_session_crosscheck_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/index_session_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/index_session_waits_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/index_session_writers_test.cc
  LIBS memory
)

# Replaces the global operator new to fail allocations one at a time, so it
# is a binary of its own.
mirvanta_test(memory_index_alloc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/index_session_alloc_test.cc
  LIBS memory
)
