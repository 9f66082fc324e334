vek_add_test_program(test_segmentation
  ${CMAKE_CURRENT_LIST_DIR}/test_vekEnhancement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSaliency.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSaliencyGraph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSegmentation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSegmentationWatersheds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSimilarity.cpp
)
