# Sources of the data sets and metrics.
list(APPEND VEK_SOURCES
  src/dataset/vekMetrics.cpp
)
