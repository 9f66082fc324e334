vek_add_test_program(test_features
  ${CMAKE_CURRENT_LIST_DIR}/test_vekTensor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDeepLearning.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekFLIM.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekFLIMLearn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDecode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekConvNetwork.cpp
)
