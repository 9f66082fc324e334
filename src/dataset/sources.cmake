# Sources of the data sets: records, distances and files.
list(APPEND VEK_SOURCES
  src/dataset/vekDataSet.cpp
  src/dataset/vekDataSetDistance.cpp
  src/dataset/vekDataSetFiles.cpp
  src/dataset/vekMetrics.cpp
)
