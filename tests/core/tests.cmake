vek_add_test_program(test_core
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekMemory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekTypedArrays.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekCompression.cpp
)
