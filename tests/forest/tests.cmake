vek_add_test_program(test_forest
  ${CMAKE_CURRENT_LIST_DIR}/test_vekImageForest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSegmentation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSeeds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_components.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekRepresentation.cpp
)
