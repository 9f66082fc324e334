vek_add_test_program(test_medical
  ${CMAKE_CURRENT_LIST_DIR}/test_vekAsymmetryAnalysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekAnomalyDetection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekMSP.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekBrainPreProcessing.cpp
)
