# Sources of the data sets: records, distances, files, sampling plans, subsets and merges, and the
# statistics and classification measures.
list(APPEND VEK_SOURCES
  src/dataset/vekDataSet.cpp
  src/dataset/vekDataSetAlgebra.cpp
  src/dataset/vekDataSetDistance.cpp
  src/dataset/vekDataSetFiles.cpp
  src/dataset/vekDataSetSampling.cpp
  src/dataset/vekMetrics.cpp
)
