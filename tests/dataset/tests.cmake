vek_add_test_program(test_dataset
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDataSet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDataSetAlgebra.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDataSetDistance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDataSetFiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDataSetSampling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekMetrics.cpp
)
