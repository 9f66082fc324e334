# Sources of the data sets: records, distances, files, sampling plans, subsets and merges, the
# statistics and classification measures, and the conversions between images and data sets.
list(APPEND VEK_SOURCES
  src/dataset/vekDataSet.cpp
  src/dataset/vekDataSetAlgebra.cpp
  src/dataset/vekDataSetDistance.cpp
  src/dataset/vekDataSetFiles.cpp
  src/dataset/vekDataSetToImages.cpp
  src/dataset/vekImagesToDataSet.cpp
  src/dataset/vekDataSetSampling.cpp
  src/dataset/vekMetrics.cpp
  src/dataset/vekDataSetNormalization.cpp
  src/dataset/vekDataSetProjection.cpp
  src/dataset/vekKmeans_v2.cpp
  src/dataset/vekSeedDataSets.cpp
  src/dataset/vekRegionMergingFeatures.cpp
  src/dataset/vekSupervoxelsToDataSet.cpp
  src/dataset/detail/centroids.cpp
  src/dataset/detail/featureblock.cpp
  src/dataset/detail/screen.cpp
)
