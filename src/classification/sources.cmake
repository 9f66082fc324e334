# Sources of the classification, clustering and metric learning.
list(APPEND VEK_SOURCES
  src/classification/vekMetricLearnCore.cpp
  src/classification/vekNeighCompAnalysis.cpp
)
