vek_add_test_program(test_dataset
  ${CMAKE_CURRENT_LIST_DIR}/test_vekMetrics.cpp
)
