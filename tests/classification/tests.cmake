vek_add_test_program(test_classification
  ${CMAKE_CURRENT_LIST_DIR}/test_vekClassification.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekClustering.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekMST.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekMetricLearnCore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekNeighCompAnalysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekOPFLearning.cpp
)
