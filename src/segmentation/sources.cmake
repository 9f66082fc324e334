# Sources of segmentation, interactive delineation and saliency.
list(APPEND VEK_SOURCES
  src/segmentation/vekContourPaths.cpp
  src/segmentation/vekEnhancement.cpp
  src/segmentation/vekGrabCut.cpp
  src/segmentation/vekMaxflow.cpp
  src/segmentation/vekSegmentation.cpp
  src/segmentation/vekResumingDrivers.cpp
  src/segmentation/vekResumingEngines.cpp
  src/segmentation/vekResumingMarkers.cpp
  src/segmentation/vekRobot.cpp
  src/segmentation/vekSegmentationRelaxation.cpp
  src/segmentation/vekSegmentationResuming.cpp
  src/segmentation/vekSaliency.cpp
  src/segmentation/vekSaliencyArray.cpp
  src/segmentation/vekSaliencyGraph.cpp
  src/segmentation/vekSaliencyPipeline.cpp
  src/segmentation/vekSaliencyPriors.cpp
  src/segmentation/vekSegmentationDISF.cpp
  src/segmentation/vekSegmentationDynamicTrees.cpp
  src/segmentation/vekSegmentationWatersheds.cpp
  src/segmentation/vekSimilarity.cpp
)
