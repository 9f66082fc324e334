vek_add_test_program(test_processing
  ${CMAKE_CURRENT_LIST_DIR}/test_vekFiltering.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSpectrum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekReslice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekInterpolation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekGeometric.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDescriptors.cpp
)
