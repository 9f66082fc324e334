# Sources of segmentation, interactive delineation and saliency.
list(APPEND VEK_SOURCES
  src/segmentation/vekSegmentation.cpp
  src/segmentation/vekSegmentationWatersheds.cpp
  src/segmentation/vekSimilarity.cpp
)
