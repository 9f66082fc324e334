vek_add_test_program(test_graph
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDynamicForest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDynamicTrees.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekIGraph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekIGraphMorphology.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekIterativeOPF.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekRISF.cpp
)
