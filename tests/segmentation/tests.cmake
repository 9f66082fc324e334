vek_add_test_program(test_segmentation COMMA_LOCALE
  ${CMAKE_CURRENT_LIST_DIR}/test_vekContourPaths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekEnhancement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekGrabCut.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekMaxflow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_packedforest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekRobot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekRelaxation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSaliency.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSaliencyGraph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSegmentation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSegmentationResuming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSegmentationWatersheds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSimilarity.cpp
)
