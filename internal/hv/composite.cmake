# The composites (sets, sequences, EAV, associations, numeric vectors) and the
# recipe kinds (knots, necklaces, periodic vectors): part of target hv, tested
# on their own.
target_sources(hv PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/association.cc
  ${CMAKE_CURRENT_LIST_DIR}/composite.cc
  ${CMAKE_CURRENT_LIST_DIR}/composite_set.cc
  ${CMAKE_CURRENT_LIST_DIR}/eav.cc
  ${CMAKE_CURRENT_LIST_DIR}/format.cc
  ${CMAKE_CURRENT_LIST_DIR}/knot.cc
  ${CMAKE_CURRENT_LIST_DIR}/necklace.cc
  ${CMAKE_CURRENT_LIST_DIR}/periodic.cc
  ${CMAKE_CURRENT_LIST_DIR}/sequence.cc
  ${CMAKE_CURRENT_LIST_DIR}/vector.cc
)

mirvanta_test(hv_composite_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/composite_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/format_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/knot_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/necklace_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/periodic_test.cc
  LIBS hv
)
