vek_add_test_program(test_image
  ${CMAKE_CURRENT_LIST_DIR}/test_vekImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekAdjacency.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekKernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekFImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekNIfTI.cpp
)
